#!/usr/bin/env bash
# Packaging check, in a throwaway virtual environment: `python -m build --sdist`
# builds an sdist and a wheel builds from that sdist. The wheel has to hold what
# `pip install .` installed from the tree into the calling Python (run that
# first: .ci/run does), the module, its stubs, the command and the metadata; once
# installed with the cli extra, the README's first command has to draw its preview.
# Both pass `twine check`, and the readme has no links into the tree, which PyPI
# could not follow.
#
#   ci/check_packaging.sh [DIST_DIR]
#
# With DIST_DIR, the sdist and its wheel are kept there (ci/check_wheel.sh
# repairs and tests that wheel, so CI compiles the module once for both).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist_dir=${1:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m venv "$work/venv"
py="$work/venv/bin/python"
pip=("$py" -m pip --disable-pip-version-check --quiet)
"${pip[@]}" install build twine

# What the tree installed, as paths inside the wheel, from the calling Python.
python - "$root" >"$work/tree-files.txt" <<'EOF'
import json
import pathlib
import sys
from importlib import metadata

dist = metadata.distribution("zub_srm")
origin = json.loads(dist.read_text("direct_url.json") or "{}").get("url", "")
tree = pathlib.Path(sys.argv[1]).resolve().as_uri()
if origin != tree:
    sys.exit(f"packaging: the installed zub_srm comes from {origin or 'an index'}, not {tree}: pip install . first")
for path in dist.files:
    if not (path.parts[0] == ".." or "__pycache__" in path.parts or path.parts[0].endswith(".dist-info")):
        print(path.as_posix())
EOF
"$py" -m build --sdist --outdir "$work/sdist" . >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
sdist=$(echo "$work"/sdist/zub_srm-*.tar.gz)
"${pip[@]}" wheel --no-deps --wheel-dir "$work/from-sdist" "$sdist"
wheel=$(echo "$work"/from-sdist/zub_srm-*.whl)
"${pip[@]}" install "${wheel}[cli]"
"$py" -m twine check --strict "$sdist" "$wheel"
if [[ -n "$dist_dir" ]]; then
    mkdir -p "$dist_dir"
    cp "$sdist" "$wheel" "$dist_dir"/
fi

"$py" - "$sdist" "$work/tree-files.txt" "$wheel" <<'EOF'
import re
import sys
import tarfile
import zipfile
from importlib import metadata

sdist, tree_files, sdist_wheel = sys.argv[1:]
with tarfile.open(sdist) as archive:
    sources = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
needed = {"pyproject.toml", "CMakeLists.txt", "cmake/pip_build/CMakeLists.txt", "README.md", "LICENSE",
          "CHANGELOG.md", "CITATION.cff", "src/bindings/wrapper.cpp",
          "src/srm/srm.hpp", "src/zub_srm.pyi", "src/zub_srm_cli/cli.py", "examples/cells.pgm"}
assert needed <= sources, f"the sdist lacks {sorted(needed - sources)}"

def contents(wheel):
    with zipfile.ZipFile(wheel) as archive:
        return {name for name in archive.namelist() if ".dist-info/" not in name}

files = contents(sdist_wheel)
with open(tree_files) as listing:
    from_tree = set(listing.read().split())
assert files == from_tree, f"the sdist's wheel and the tree's install differ: {sorted(files ^ from_tree)}"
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
assert "Framework :: napari" in meta.get_all("Classifier"), "napari's hub lists only plugins classified so"
# PyPI shows the readme away from the tree: a link or picture by relative path would be broken there.
relative = re.findall(r"\]\((?!https?://|#)([^)]*)\)", meta.get_payload())
assert not relative, f"the readme links into the tree, which PyPI cannot follow: {relative}"
assert [entry.value for entry in metadata.entry_points(group="console_scripts", name="zub-srm")] == ["zub_srm_cli.cli:main"]
print(f"packaging: {len(files)} files in {sdist_wheel.rsplit('/', 1)[1]}, built from the sdist, as the tree installs")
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
