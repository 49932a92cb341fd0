#!/usr/bin/env bash
# A second install of the tree with another extra reuses the build: after a
# `pip install ".[EXTRA]"` of this tree into the calling Python (.ci/run's
# first step), `pip install ".[cli]"` must compile and link nothing. Fails,
# showing pip's output, if the build ran again.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT

timeout 600 python -m pip install --disable-pip-version-check -v ".[cli]" >"$log" 2>&1 || { cat "$log"; exit 1; }
# The configure step's line shows that this is the build's output at all.
if ! grep -q "Build files have been written to" "$log"; then
    cat "$log"
    echo "check_rebuild: pip's output shows no CMake run" >&2
    exit 1
fi
if grep -E "Building CXX object|Linking CXX" "$log"; then
    echo "check_rebuild: the second pip install of the tree compiled again (above)" >&2
    exit 1
fi
echo "check_rebuild: the second pip install of the tree compiled nothing"
