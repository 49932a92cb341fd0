"""Loaded at start-up by the interpreters that some command-line tests run (this folder is
put on their PYTHONPATH), worker processes included: holds jobs at chosen points, so that
the test can signal or kill the processes that run them.

ZUB_SRM_TEST_HOLD lists, comma-separated, "segment:NAME" to hold while segmenting the input
whose file name is NAME, and "write:NAME" to hold while syncing the temporary file of its
output. A job held while segmenting ignores SIGTERM, as one inside the segmenter's C++ code
does until it returns. A held process writes the name into ZUB_SRM_TEST_MARKS/<its PID>,
then sleeps until that file is removed (at most 10 minutes), and goes on.
"""

import os
import signal
import time
from pathlib import Path

HOLDS = [hold.partition(":")[::2] for hold in os.environ.get("ZUB_SRM_TEST_HOLD", "").split(",") if hold]


def _held(name, deaf_to_sigterm):
    if deaf_to_sigterm:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    mark = Path(os.environ["ZUB_SRM_TEST_MARKS"]) / str(os.getpid())
    mark.write_text(name)
    deadline = time.monotonic() + 600
    while mark.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    if deaf_to_sigterm:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


def _hold_segmenting(names):
    from zub_srm_cli import segmenting

    segment_array = segmenting.segment_array

    def held_segment_array(image, options, source, means, *given):
        if Path(source).name in names:
            _held(Path(source).name, deaf_to_sigterm=True)
        return segment_array(image, options, source, means, *given)

    segmenting.segment_array = held_segment_array


def _hold_writing(names):
    fsync = os.fsync

    def held_fsync(descriptor):
        name = os.path.basename(os.readlink(f"/proc/self/fd/{descriptor}"))
        if any(name.startswith(f".{wanted}.") for wanted in names):
            _held(name, deaf_to_sigterm=False)
        fsync(descriptor)

    os.fsync = held_fsync


for where, hook in (("segment", _hold_segmenting), ("write", _hold_writing)):
    names = [name for point, name in HOLDS if point == where]
    if names:
        hook(names)
