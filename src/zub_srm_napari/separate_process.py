"""Segmenting in a worker process, so that a run can be stopped at once.

`zub_srm.segment` can be interrupted only by Ctrl-C in the main thread: a call running in one of
napari's worker threads cannot be stopped, only waited for. A call in a process of its own can:
cancelling kills that process. The child is ``python -m zub_srm_napari.segment_files FOLDER``
(not multiprocessing, which would import the script that started napari once more); the image,
the mask, the settings and the labels pass through files in FOLDER, a `run_folders.RunFolder`
in ``/dev/shm`` where it exists. FOLDER goes when the run ends, when it is cancelled, and when this
process exits with a run still going (the child is killed first); if this process is killed, the
child notices that its parent has gone, removes FOLDER and ends, and a folder left all the same
(both killed) is removed by the next run of any process.
"""

from __future__ import annotations

import atexit
import os
import subprocess
import sys
import threading

import numpy as np

from . import segment_files
from .run_folders import RunFolder
from .segmentation import Settings

EXIT_WAIT_SECONDS = 5.0
"""How long the exit handler waits for each killed child to end before removing its folder."""

_live_jobs: set[SegmentationProcess] = set()  # made and not yet closed
_live_jobs_lock = threading.Lock()


@atexit.register
def _end_live_jobs() -> None:
    """At exit: kills the children of runs still going and removes their folders."""
    with _live_jobs_lock:
        jobs = list(_live_jobs)
    for job in jobs:
        job.cancel()
        job.wait(EXIT_WAIT_SECONDS)
        job.close()


class Cancelled(Exception):
    """The run was cancelled before it ended."""


class SegmentationProcess:
    """One run of `segment_layer_data` in a child process.

    Parameters
    ----------
    image : numpy.ndarray
        2-D or 3-D, of uint8, uint16 or uint32 grey levels or float32/float64 values, with one
        more axis, ``settings.channel_axis``, if it has channels.
    settings : Settings
        The arguments of `zub_srm.segment`.
    mask : numpy.ndarray of bool, optional
        The image's shape; True where pixels are segmented.

    Examples
    --------
    >>> job = SegmentationProcess(image, Settings(Q=64))  # doctest: +SKIP
    >>> job.start()  # doctest: +SKIP
    >>> while not job.wait(0.2):  # doctest: +SKIP
    ...     pass  # meanwhile another thread may call job.cancel()
    >>> labels = job.result()  # doctest: +SKIP
    >>> job.q  # doctest: +SKIP
    64.0
    """

    def __init__(self, image: np.ndarray, settings: Settings, mask: np.ndarray | None = None):
        self._run_folder = RunFolder()
        self._folder = self._run_folder.path
        self._process: subprocess.Popen | None = None
        self._cancelled = False
        self.q: float | None = None
        """The Q the run used (the one auto chose, or Q itself), once `result` returned."""
        with _live_jobs_lock:
            _live_jobs.add(self)
        try:
            segment_files.write_array(self._folder / "image.npy", np.asarray(image))
            if mask is not None:
                segment_files.write_array(self._folder / "mask.npy", np.asarray(mask, dtype=bool))
            segment_files.write_settings(self._folder, settings)
        except BaseException:
            self.close()
            raise

    def start(self) -> None:
        """Starts the child process, on this interpreter's module search path."""
        environment = {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
        self._process = subprocess.Popen(
            [sys.executable, "-m", segment_files.__name__, str(self._folder), str(os.getpid())],
            env=environment,
            stdin=subprocess.DEVNULL,
        )

    def wait(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds; True once the child has ended (or was killed by `cancel`)."""
        if self._process is None:
            return True
        try:
            self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        return True

    def cancel(self) -> None:
        """Kills the child process; `wait` then returns True and `result` raises Cancelled.

        Safe to call from another thread than the one that waits.
        """
        self._cancelled = True
        if self._process is not None:
            self._process.kill()

    def result(self) -> np.ndarray:
        """The labels, once `wait` returned True; raises the child's exception, or Cancelled."""
        try:
            if self._cancelled:
                raise Cancelled("the segmentation was cancelled")
            if self._process is None:
                raise RuntimeError("result() before start()")
            labels, self.q = segment_files.read_result(self._folder, self._process.returncode)
            return labels
        finally:
            self.close()

    def close(self) -> None:
        """Removes the run's files (killing the child first if it still runs)."""
        if self._process is not None and self._process.poll() is None:
            self.cancel()
            self._process.wait()
        self._run_folder.remove()
        with _live_jobs_lock:
            _live_jobs.discard(self)
