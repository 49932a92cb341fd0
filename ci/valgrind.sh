#!/usr/bin/env bash
# Runs ci/valgrind_smoke.py under valgrind's memcheck on an uninstrumented
# build of the extension (-O1 -g) in build/valgrind (or $VALGRIND_BUILD_DIR),
# and fails if any memcheck error (invalid read or write, use of an
# uninitialised value, bad free, block definitely lost) has a frame in the
# module; ci/memcheck_report.py sorts them out from the interpreter's own.
# Takes under a minute; not part of .ci/run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

python="$(python3 -c 'import sys; print(sys.executable)')"
module_dir="$(PYTHON="$python" ci/build-variant.sh "${VALGRIND_BUILD_DIR:-$root/build/valgrind}" "")"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT

# PYTHONMALLOC=malloc: Python objects in the C heap, where memcheck tracks
# them, instead of the interpreter's own arenas.
PYTHONPATH="$module_dir" PYTHONMALLOC=malloc valgrind --tool=memcheck \
    --track-origins=yes --leak-check=full --show-leak-kinds=definite \
    --xml=yes --xml-file="$logs/memcheck.xml" \
    "$python" ci/valgrind_smoke.py
"$python" ci/memcheck_report.py "$logs/memcheck.xml"
