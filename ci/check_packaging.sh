#!/usr/bin/env bash
# Packaging check, in a throwaway virtual environment: `pip wheel .` builds a
# wheel, `python -m build --sdist` an sdist, and a wheel builds again from that
# sdist. The sdist's wheel is then installed with the cli extra and has to hold
# the module, its stubs, the command and the metadata, and the README's first
# command has to draw its preview.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m venv "$work/venv"
py="$work/venv/bin/python"
pip=("$py" -m pip --disable-pip-version-check --quiet)
"${pip[@]}" install build

"${pip[@]}" wheel --no-deps --wheel-dir "$work/tree" .
"$py" -m build --sdist --outdir "$work/sdist" . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
sdist=$(echo "$work"/sdist/zub_srm-*.tar.gz)
"${pip[@]}" wheel --no-deps --wheel-dir "$work/from-sdist" "$sdist"
wheel=$(echo "$work"/from-sdist/zub_srm-*.whl)
"${pip[@]}" install "${wheel}[cli]"

"$py" - "$sdist" "$work"/tree/zub_srm-*.whl "$wheel" <<'EOF'
import sys
import tarfile
import zipfile
from importlib import metadata

sdist, tree_wheel, sdist_wheel = sys.argv[1:]
with tarfile.open(sdist) as archive:
    sources = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src/wrapper.cpp",
          "src/srm/srm.hpp", "src/zub_srm.pyi", "src/zub_srm_cli/cli.py", "examples/cells.pgm"}
assert needed <= sources, f"the sdist lacks {sorted(needed - sources)}"

def contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {name for name in archive.namelist() if ".dist-info/" not in name}

files = contents(sdist_wheel)
assert files == contents(tree_wheel), "the wheels from the tree and from the sdist differ"
for name in ("zub_srm.pyi", "zub_srm-stubs/__init__.pyi", "zub_srm_cli/cli.py", "zub_srm_cli/__main__.py",
             "zub_srm_cli/py.typed"):
    assert name in files, f"the wheel lacks {name}"
assert any(name.startswith("zub_srm.") and name.endswith((".so", ".pyd")) for name in files)

meta = metadata.metadata("zub_srm")
assert meta["License"] == "MIT", meta["License"]
assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier")
assert meta["Requires-Python"] == ">=3.9"
assert any(line.startswith("numpy>=") for line in meta.get_all("Requires-Dist"))
assert not any("example." in url for url in meta.get_all("Project-URL") or []), "placeholder project URLs"
assert [entry.value for entry in metadata.entry_points(group="console_scripts", name="zub-srm")] == ["zub_srm_cli.cli:main"]
print(f"packaging: {len(files)} files in {sdist_wheel.rsplit('/', 1)[1]}, built from the tree and from the sdist")
EOF

# The README's first command, but for its install: run from a copy of the examples.
cd "$work" && cp -r "$root/examples" .
command=$(grep -m1 '^    pip install' "$root/README.md" | sed 's/^ *pip install "\.\[cli\]" && //')
case "$command" in
  "mkdir -p previews && zub-srm preview "*) ;;
  *) echo "packaging: the README's first command is no longer pip install \".[cli]\" && mkdir -p previews && zub-srm preview ..."; exit 1 ;;
esac
export PATH="$work/venv/bin:$PATH"
eval "$command"
test -s "$work/previews/cells_preview.png"
echo "packaging: the wheel's zub-srm drew previews/cells_preview.png"
