#!/usr/bin/env bash
# Runs the test suite on a build of the extension instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer. Any report fails the run.
#
#   ci/sanitize.sh [PYTEST ARGUMENTS]
#
# The instrumented module is built into build/sanitize (or $SANITIZE_BUILD_DIR)
# and put first on PYTHONPATH; nothing is installed. Two passes:
#  1. the whole suite (or the given pytest arguments), memory errors and
#     undefined behaviour, leak detection off;
#  2. the tests that construct, segment and drop segmenters in loops or on
#     odd input, with LeakSanitizer. PYTHONMALLOC=malloc puts every Python
#     object in the C heap, so that LeakSanitizer sees the references that
#     Python objects hold; ci/lsan.supp names the interpreter's own leftovers.
# HYPOTHESIS_PROFILE=sanitize lowers the number of examples of the property
# tests that do not set their own. pytest captures sys.stdout and sys.stderr
# only (--capture=sys), so that a sanitizer report, written to file descriptor
# 2 just before the process exits, reaches the terminal (and the search below).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# The interpreter binary itself, not a wrapper script: the sanitizer runtime
# is preloaded into Python and the processes it starts, nothing else.
python="$(python3 -c 'import sys; print(sys.executable)')"
# The runtime preloaded must be the one of the compiler that builds.
export CXX="${CXX:-g++}"
runtime=("$("$CXX" -print-file-name=libasan.so)" "$("$CXX" -print-file-name=libubsan.so)")
for library in "${runtime[@]}"; do
    [[ -f "$library" ]] || { echo "sanitize: $CXX has no $library" >&2; exit 1; }
done
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Bounds checks in the standard library, and container-overflow checks of
# std::vector's unused capacity.
flags+=" -D_GLIBCXX_ASSERTIONS -D_GLIBCXX_SANITIZE_VECTOR"
# Tiny blocks of pairs between progress reports, and a progress check every
# few pairs, so that small test images cross every block boundary and the
# interrupt check runs inside every step; the merge walk's deeper read-ahead
# on images of every size, not only on those beyond the cache.
flags+=" -DZUB_SRM_PACED_PAIRS=3 -DZUB_SRM_PACER_INTERVAL=5 -DZUB_SRM_CACHED_FOREST_BYTES=0"
module_dir="$(PYTHON="$python" ci/build-variant.sh "${SANITIZE_BUILD_DIR:-$root/build/sanitize}" "$flags")"

# Where napari is installed, its pytest plugins (and pytest-qt's) load Qt and pydantic into every
# test process, whose allocations LeakSanitizer would report: the instrumented runs go without them
# (the viewer tests then skip).
without_gui_plugins=(-p no:napari -p no:napari-plugin-engine -p no:npe2 -p no:pytest-qt)

# A report from a process the tests start (a Dask worker, a child interpreter)
# fails the run as one from pytest's own process does, even where the test
# passes because the work was retried: each pass's standard error, which the
# processes share, is kept and searched for reports.
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT

run() {
    : >"$errors"
    { env PYTHONPATH="$module_dir" \
        LD_PRELOAD="${runtime[*]}" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        HYPOTHESIS_PROFILE=sanitize \
        "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2; } 3>&1
    if grep -qE 'runtime error:|ERROR: (Address|Leak)Sanitizer' "$errors"; then
        echo "sanitize: a sanitizer reported, above" >&2
        exit 1
    fi
}

run ASAN_OPTIONS=detect_leaks=0 "$python" -c '
import sys, zub_srm
assert zub_srm.__file__.startswith(sys.argv[1] + "/"), "not the instrumented module: " + zub_srm.__file__
' "$module_dir"

echo "== sanitizers: test suite"
run ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1:strict_init_order=1 \
    "$python" -m pytest -p no:cacheprovider "${without_gui_plugins[@]}" --capture=sys "$@"

echo "== sanitizers: leaks"
run PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS="suppressions=$root/ci/lsan.supp:print_suppressions=0" \
    "$python" -m pytest -p no:cacheprovider "${without_gui_plugins[@]}" --capture=sys -q \
    tests/classes/test_lifetime.py tests/classes/test_fuzz.py tests/classes/test_construction.py \
    tests/classes/test_module.py
