"""The type stub zub_srm.pyi: installed, in step with the module, and seen by mypy."""

import ast
import importlib.util
import inspect
import re
import subprocess
import sys
import types
from importlib import metadata
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pytest

import zub_srm

ROOT = Path(__file__).resolve().parents[2]
SOURCE = ROOT / "src" / "zub_srm.pyi"
CLASS_NAMES = sorted(name for name in vars(zub_srm) if name.startswith("SRM"))
ELEMENT = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}


def load_stub():
    """The stub run as Python: its classes with their annotated signatures."""
    stub = types.ModuleType("zub_srm_stub")
    exec(compile(SOURCE.read_text(), str(SOURCE), "exec"), stub.__dict__)
    return stub


def runtime_signature(function):
    """Parameter names and result type from the signature line the binding writes."""
    line = function.__doc__.strip().splitlines()[0]
    match = re.fullmatch(r"\w+\((.*)\) -> (.+)", line)
    parameters = [part.split(":")[0].strip() for part in match.group(1).split(", ")]
    return parameters, match.group(2)


def test_installed_beside_the_extension_and_as_a_stub_package():
    files = {str(path): path for path in metadata.distribution("zub_srm").files}
    extension = next(name for name in files if name.startswith("zub_srm.") and name.endswith((".so", ".pyd")))
    assert "/" not in extension  # at the top of site-packages, where the stub goes beside it
    for name in ("zub_srm.pyi", "zub_srm-stubs/__init__.pyi"):
        installed = Path(files[name].locate())
        assert installed.read_text() == SOURCE.read_text(), f"{installed} differs: reinstall"


def test_stub_names_the_six_classes_and_their_members():
    stub = load_stub()
    assert sorted(name for name in vars(stub) if name.startswith("SRM")) == CLASS_NAMES
    for name in CLASS_NAMES:
        members = {member for member in vars(getattr(stub, name)) if not member.startswith("__")}
        assert members == {"segment", "get_result"}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_stub_signatures_match_the_module(name):
    stub_class, runtime_class = getattr(load_stub(), name), getattr(zub_srm, name)
    element = ELEMENT[name.split("_")[1]]
    for member in ("__init__", "segment", "get_result"):
        stub_signature = inspect.signature(getattr(stub_class, member))
        parameters, result = runtime_signature(getattr(runtime_class, member))
        assert list(stub_signature.parameters) == parameters
        assert all(
            parameter.default is inspect.Parameter.empty and parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            for parameter in stub_signature.parameters.values()
        )
        if member == "get_result":
            assert result == f"numpy.ndarray[numpy.{element.__name__}]"
            assert stub_signature.return_annotation == npt.NDArray[element]
        else:
            assert result == "None" and stub_signature.return_annotation is None
    init = inspect.signature(stub_class.__init__).parameters
    assert init["image"].annotation == npt.ArrayLike and init["Q"].annotation is float


def run_tool(*command, cwd):
    return subprocess.run([sys.executable, "-m", *command], cwd=cwd, capture_output=True, text=True)


def test_stubtest_finds_no_difference(tmp_path):
    checked = run_tool("mypy.stubtest", "--concise", "zub_srm", cwd=tmp_path)
    # pybind11's metaclass has no stub of its own: the one difference stubtest may report.
    others = [
        line
        for line in checked.stdout.splitlines()
        if not re.fullmatch(r"zub_srm\.SRM[23]D_u(8|16|32) is inconsistent, metaclass differs", line)
    ]
    assert others == [], checked.stdout + checked.stderr


def test_mypy_sees_the_installed_types(tmp_path):
    lines = ["import numpy as np", "import zub_srm", "image = np.zeros((2, 3), np.uint8)"]
    lines += [f"reveal_type(zub_srm.{name}(image, 32).get_result())" for name in CLASS_NAMES]
    lines += ["zub_srm.SRM2D_u8(image)", "zub_srm.SRM3D_u8(image, Q='32')"]
    (tmp_path / "use.py").write_text("\n".join(lines) + "\n")
    checked = run_tool("mypy", "--cache-dir", str(tmp_path / "cache"), "use.py", cwd=tmp_path)
    revealed = re.findall(r'use\.py:\d+: note: Revealed type is "(.+)"', checked.stdout)
    assert [re.search(r"numpy\.unsignedinteger\[.*_(\d+)Bit\]", text).group(1) for text in revealed] == [
        re.search(r"u(\d+)", name).group(1) for name in CLASS_NAMES
    ], checked.stdout
    errors = re.findall(r"use\.py:(\d+): error: (.+?)  \[", checked.stdout)
    first = len(lines) - 1
    assert [int(line) for line, _ in errors] == [first, first + 1], checked.stdout
    assert 'Missing positional argument "Q"' in errors[0][1]
    assert 'Argument "Q"' in errors[1][1] and '"float"' in errors[1][1]


def test_stub_documents_segment_as_the_module_does():
    overloads = [node for node in ast.parse(SOURCE.read_text()).body if getattr(node, "name", "") == "segment"]
    stub_doc = ast.get_docstring(overloads[0])
    runtime_lines = zub_srm.segment.__doc__.splitlines()
    assert runtime_lines[0].startswith("segment(image, Q=32.0, *,") and runtime_lines[1] == ""
    assert stub_doc == "\n".join(runtime_lines[2:]).strip()


def test_mypy_types_segment_by_return_means(tmp_path):
    lines = [
        "import numpy as np",
        "import zub_srm",
        "image = np.zeros((2, 3), np.uint16)",
        "reveal_type(zub_srm.segment(image, 32))",
        "reveal_type(zub_srm.segment(image, levels=4096, return_means=True))",
        "zub_srm.segment(image, 32, 4096)",
    ]
    (tmp_path / "use.py").write_text("\n".join(lines) + "\n")
    checked = run_tool("mypy", "--cache-dir", str(tmp_path / "cache"), "use.py", cwd=tmp_path)
    revealed = re.findall(r'use\.py:\d+: note: Revealed type is "(.+)"', checked.stdout)
    assert len(revealed) == 2, checked.stdout
    assert revealed[0].startswith("numpy.ndarray[") and re.search(r"\.signedinteger\[.*_32Bit\]", revealed[0])
    assert revealed[1].startswith("tuple[numpy.ndarray[") and "unsignedinteger" in revealed[1]
    assert re.findall(r"use\.py:(\d+): error:", checked.stdout) == ["6"], checked.stdout


def load_stub_docstrings():
    """ci/stub_docstrings.py, the tool that copies the module's docstrings into the stub."""
    spec = importlib.util.spec_from_file_location("stub_docstrings", ROOT / "ci" / "stub_docstrings.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


def test_stub_docstrings_are_the_modules():
    tool, source = load_stub_docstrings(), SOURCE.read_text()
    tree = ast.parse(source)
    assert tool.undocumented_names(tree, zub_srm) == []
    without = ast.Module([node for node in tree.body if getattr(node, "name", "") != "likely_bit_depth"], [])
    assert tool.undocumented_names(without, zub_srm) == ["likely_bit_depth"]
    covered = {name for _, _, name in tool.documented_definitions(tree, zub_srm)}
    public = {name for name, value in vars(zub_srm).items() if callable(value) and not name.startswith(("_", "SRM"))}
    assert public <= covered and public >= {"segment", "estimate_q", "check_arguments", "likely_bit_depth"}
    assert tool.expected_stub(source, zub_srm) == source, "run python ci/stub_docstrings.py --write"


def without_docstring(source, name):
    """The stub with `name` written as a one-line definition."""
    start = source.index(f"def {name}(")
    opening = source.index('"""', start)
    closing = source.index('"""', opening + 3) + 3
    return source[:opening].rstrip() + " ..." + source[closing:]


EDITS = {
    "a word": lambda source: source.replace("The scale Q that ``segment(", "The Q that ``segment(", 1),
    "a line dropped": lambda source: source.replace("        (512 MiB); see `release_memory`.\n", "", 1),
    "a docstring missing": lambda source: without_docstring(source, "cached_memory"),
    "an internal one": lambda source: source.replace("Check the arguments of a chunked", "Check a chunked", 1),
}


@pytest.mark.parametrize("edit", EDITS.values(), ids=EDITS.keys())
def test_stub_docstrings_check_fails_and_write_restores(tmp_path, monkeypatch, capsys, edit):
    tool, source = load_stub_docstrings(), SOURCE.read_text()
    edited = edit(source)
    assert edited != source
    stub = tmp_path / "zub_srm.pyi"
    stub.write_text(edited)
    monkeypatch.setattr(tool, "STUB", stub)
    assert tool.main(["--check"]) == 1
    assert "docstrings differ" in capsys.readouterr().out
    assert tool.main(["--write"]) == 0
    assert stub.read_text() == source
    assert tool.main(["--check"]) == 0
