#!/usr/bin/env bash
# The tree's style checks, the same as the pre-commit hooks; any finding fails.
# The tools come with the `lint` extra: pip install ".[lint]"; mypy, which type-checks
# the three Python packages against the installed module's stub, with the `test` extra.
set -euo pipefail
cd "$(dirname "$0")/.."
ruff check .
ruff format --check .
git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
git ls-files -z -- '*.sh' .ci/run | xargs -0 shellcheck
python -m mypy
