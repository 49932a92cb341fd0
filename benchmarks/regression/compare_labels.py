"""Which cases of two saved regression runs gave different labels: their digests side by side.

    python benchmarks/regression/compare_labels.py OLD.json NEW.json

The runs are pytest-benchmark's saved files (`--benchmark-autosave` writes them under
.benchmarks/). Exits 1 when a case's labels differ or a case is missing from either run.
"""

import json
import sys


def digests(path):
    with open(path) as run:
        return {entry["name"]: entry["extra_info"].get("labels_sha1") for entry in json.load(run)["benchmarks"]}


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old, new = (digests(path) for path in argv)
    differ = False
    for name in sorted(old.keys() | new.keys()):
        before, after = old.get(name), new.get(name)
        same = before is not None and before == after
        differ |= not same
        print(f"{'same' if same else 'DIFFERENT'}  {name}  {before}  {after}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
