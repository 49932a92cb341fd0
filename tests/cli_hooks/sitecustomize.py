"""Loaded at start-up by the interpreters that some command-line tests run (this folder is
put on their PYTHONPATH), worker processes included: holds a job at a chosen point, so that
the test can signal or kill the process that runs it.

ZUB_SRM_TEST_HOLD is "segment:NAME" to hold while segmenting the input whose file name is
NAME, or "write:NAME" while syncing the temporary file of its output ("*" for every file).
A held process writes the name into ZUB_SRM_TEST_MARKS/<its PID>, then sleeps.
"""

import os
import time
from pathlib import Path

HOLD = os.environ.get("ZUB_SRM_TEST_HOLD")


def _held(name):
    (Path(os.environ["ZUB_SRM_TEST_MARKS"]) / str(os.getpid())).write_text(name)
    time.sleep(600)


if HOLD:
    where, _, wanted = HOLD.partition(":")
    if where == "segment":
        from zub_srm_cli import images

        segment_array = images.segment_array

        def held_segment_array(image, Q, source):
            if Path(source).name == wanted:
                _held(Path(source).name)
            return segment_array(image, Q, source)

        images.segment_array = held_segment_array
    elif where == "write":
        fsync = os.fsync

        def held_fsync(descriptor):
            name = os.readlink(f"/proc/self/fd/{descriptor}")
            if ".partial" in name and (wanted == "*" or f".{wanted}." in name):
                _held(Path(name).name)
            fsync(descriptor)

        os.fsync = held_fsync
