"""Reads the XML report of a memcheck run and fails on the module's errors.

    python ci/memcheck_report.py MEMCHECK.xml

An error counts against the module when a frame of its stack lies in the
zub_srm extension (its C++ code, including the pybind11 code compiled into
it). Errors of the interpreter and of NumPy, which come up in every memcheck
run of Python, are counted by kind and otherwise left alone.
"""

import collections
import sys
import xml.etree.ElementTree as ElementTree


def frames(error):
    for stack in error.iter("stack"):
        for frame in stack.iter("frame"):
            yield {field: frame.findtext(field, "") for field in ("obj", "fn", "dir", "file", "line")}


def in_module(frame):
    return "zub_srm" in frame["obj"].rsplit("/", 1)[-1]


def describe(error):
    what = error.findtext("what") or error.findtext("xwhat/text") or error.findtext("kind")
    lines = [what]
    for frame in frames(error):
        where = f"{frame['dir']}/{frame['file']}:{frame['line']}" if frame["file"] else frame["obj"]
        lines.append(f"    {frame['fn'] or '???'}  {where}")
    return "\n".join(lines)


def main(path):
    errors = ElementTree.parse(path).getroot().findall("error")
    kinds = collections.Counter(error.findtext("kind") for error in errors)
    ours = [error for error in errors if any(in_module(frame) for frame in frames(error))]
    print(f"memcheck: {len(errors)} error records ({dict(sorted(kinds.items()))}), {len(ours)} in zub_srm")
    for error in ours:
        print(describe(error))
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
