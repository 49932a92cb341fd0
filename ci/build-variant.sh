#!/usr/bin/env bash
# Builds the zub_srm extension with extra compiler flags into a build folder of
# its own, leaving every installed copy alone. Prints the folder that holds the
# built module, for PYTHONPATH.
#
#   ci/build-variant.sh BUILD_DIR "COMPILE AND LINK FLAGS"
#
# pybind11 (the version pyproject.toml builds with) is installed with
# `pip install --target` into BUILD_DIR/deps on the first run; later runs
# rebuild incrementally. The compiler is $CXX, or CMake's default.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD_DIR FLAGS" >&2
    exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
flags="$2"
python="$(command -v "${PYTHON:-python3}")"
deps="$work/deps"
build="$work/build"

pybind11_ok() {
    PYTHONPATH="$deps" "$python" -c '
import sys, pybind11
major, minor = map(int, pybind11.__version__.split(".")[:2])
sys.exit(not (2, 13) <= (major, minor) < (3, 0))' 2>/dev/null
}
if ! pybind11_ok; then
    PIP_ROOT_USER_ACTION=ignore "$python" -m pip install --quiet --disable-pip-version-check --no-warn-script-location \
        --upgrade --target "$deps" "pybind11>=2.13,<3" >&2
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# Configured on every run (a second or so), so that changed flags take effect.
# CMakeLists.txt asks the interpreter for pybind11's CMake folder, so the
# interpreter must see the copy in deps before any other.
PYTHONPATH="$deps" cmake -S "$root" -B "$build" "${generator[@]}" \
    -DPython_EXECUTABLE="$python" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g $flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" >&2
PYTHONPATH="$deps" cmake --build "$build" --parallel >&2
echo "$build"
