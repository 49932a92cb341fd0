"""A batch's worker processes end quietly: one told to exit that is still ending (running its
exit handlers, as logging's) when the batch ends the rest is not interrupted inside them."""

import subprocess
import sys
import textwrap

SLOW_EXIT = """
import atexit, time


def job(seconds):
    atexit.register(time.sleep, 3)  # an interpreter that takes a while to end
    time.sleep(seconds)
    return seconds
"""

BATCH = """
import slow_exit
from zub_srm_cli.workers import run_in_workers

if __name__ == "__main__":
    # The quick job's worker is told to exit and is still ending when the slow one's returns.
    print(sorted(outcome for _, outcome in run_in_workers(slow_exit.job, [0.0, 1.0], 2)))
"""


def test_workers_ending_while_the_batch_ends_print_nothing(tmp_path):
    (tmp_path / "slow_exit.py").write_text(textwrap.dedent(SLOW_EXIT))
    (tmp_path / "batch.py").write_text(textwrap.dedent(BATCH))
    ended = subprocess.run(
        [sys.executable, str(tmp_path / "batch.py")], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert (ended.returncode, ended.stdout, ended.stderr) == (0, "[0.0, 1.0]\n", "")
