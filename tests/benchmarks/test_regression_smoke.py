"""The regression benchmarks (benchmarks/regression) collect, each case once: run in full only
by hand, to compare two builds."""

import subprocess
import sys
from pathlib import Path

REGRESSION = Path(__file__).resolve().parents[2] / "benchmarks" / "regression"


def test_every_case_collects():
    command = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", "-p", "no:benchmark"]
    collected = subprocess.run(
        [*command, str(REGRESSION)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert collected.returncode == 0, collected.stdout + collected.stderr
    names = [line for line in collected.stdout.splitlines() if "::" in line]
    assert len(names) == 9 and any("test_chunked" in name for name in names)
