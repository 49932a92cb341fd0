"""A Dask worker preload for the failure tests: each chunk's segmentation first leaves a mark
(a file named after the worker's process id) in the folder $ZUB_SRM_TEST_MARKS, then waits a
moment, so that a test can fail the cluster while a run is surely under way."""

import os
import time
from pathlib import Path

from zub_srm_dask import tasks

MARKS = "ZUB_SRM_TEST_MARKS"
WAIT = 0.3  # seconds per chunk

_segment_chunk = tasks.segment_chunk


def _marked_and_slow(*args, **kwargs):
    Path(os.environ[MARKS], f"{os.getpid()}-{time.monotonic_ns()}").touch()
    time.sleep(WAIT)
    return _segment_chunk(*args, **kwargs)


tasks.segment_chunk = _marked_and_slow
