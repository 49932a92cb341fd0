"""Keeps the prose of the type stub src/zub_srm.pyi that of the module's own docstrings.

    python ci/stub_docstrings.py --check   # exit 1 and a diff where they differ
    python ci/stub_docstrings.py --write   # rewrite the stub's docstrings from the module

The docstrings are written once, in the C++ bindings; the stub carries a copy
so that editors and type checkers show them. Every function of the installed
module that has a docstring, and every method of a class other than the six
segmenter classes (which have none), gets the module's text without its first
line, the signature the binding writes. Only the docstrings change: the
annotations, the overloads after the first and the module's own docstring stay
as they are. Run it against the module built from the same tree.
"""

import argparse
import ast
import difflib
import sys
from pathlib import Path

STUB = Path(__file__).resolve().parents[1] / "src" / "zub_srm.pyi"
# The classes whose Python surface has no docstrings: the stub's one-line
# descriptions of them are its own.
SEGMENTER_CLASSES = frozenset(f"SRM{n}D_u{bits}" for n in (2, 3) for bits in (8, 16, 32))


def prose(documented, name):
    """The docstring of a bound function without the signature line the binding starts it with."""
    lines = (documented.__doc__ or "").splitlines()
    if not lines or not lines[0].startswith(f"{name}("):
        raise ValueError(f"{name}: the module's docstring does not start with its signature")
    text = "\n".join(lines[1:]).strip("\n")
    if '"""' in text or "\\" in text:
        raise ValueError(f'{name}: the docstring holds \\ or """, which the stub cannot copy as it is')
    return text


def docstring_lines(text, indent):
    """A docstring literal as the stub writes it, indented for its definition."""
    lines = text.splitlines()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    body = [f"{indent}{line}" if line.strip() else "" for line in lines[1:]]
    return [f'{indent}"""{lines[0]}', *body, f'{indent}"""']


def documented_definitions(tree, module):
    """(stub definition, runtime object, name) for every definition whose docstring the module owns."""
    seen = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name not in seen:
            seen.add(node.name)  # of overloads, the first carries the docstring
            runtime = getattr(module, node.name, None)
            if runtime is not None and runtime.__doc__:
                yield node, runtime, node.name
        elif isinstance(node, ast.ClassDef) and node.name not in SEGMENTER_CLASSES:
            runtime_class = getattr(module, node.name, None)
            for method in node.body:
                if isinstance(method, ast.FunctionDef):
                    runtime = getattr(runtime_class, method.name, None)
                    if runtime is not None and runtime.__doc__:
                        yield method, runtime, method.name


def undocumented_names(tree, module):
    """Public functions and classes of the module that the stub does not define."""
    defined = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    public = (name for name, value in vars(module).items() if callable(value) and not name.startswith("_"))
    return sorted(name for name in public if name not in defined)


def expected_stub(source, module):
    """The stub's text with every docstring the module owns taken from the module."""
    lines = source.splitlines()
    tree = ast.parse(source)
    replacements = []
    for node, runtime, name in documented_definitions(tree, module):
        indent = " " * (node.col_offset + 4)
        wanted = docstring_lines(prose(runtime, name), indent)
        first = node.body[0]
        has_docstring = isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
        has_docstring = has_docstring and isinstance(first.value.value, str)
        if has_docstring:
            replacements.append((first.lineno - 1, first.end_lineno, wanted))
        else:  # `def name(...) -> T: ...`: the docstring takes the place of the `...`
            row = first.lineno - 1
            head = lines[row][: first.col_offset].rstrip()
            replacements.append((row, first.end_lineno, [head, *wanted]))
    for start, end, wanted in sorted(replacements, reverse=True):
        lines[start:end] = wanted
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true", help="fail, with a diff, where the stub differs")
    mode.add_argument("--write", action="store_true", help="rewrite the stub's docstrings")
    arguments = parser.parse_args(argv)

    import zub_srm

    source = STUB.read_text()
    missing = undocumented_names(ast.parse(source), zub_srm)
    if missing:
        print(f"{STUB.name}: no definition of {', '.join(missing)}", file=sys.stderr)
        return 1
    wanted = expected_stub(source, zub_srm)
    if arguments.write:
        if wanted != source:
            STUB.write_text(wanted)
        return 0
    if wanted != source:
        diff = difflib.unified_diff(
            source.splitlines(keepends=True), wanted.splitlines(keepends=True), str(STUB), "from the module"
        )
        sys.stdout.writelines(diff)
        print(f"{STUB.name}: docstrings differ from the module's; run python ci/stub_docstrings.py --write")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
