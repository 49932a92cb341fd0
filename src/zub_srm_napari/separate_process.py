"""Segmenting in a worker process, so that a run can be stopped at once.

`zub_srm.segment` can be interrupted only by Ctrl-C in the main thread: a call running in one of
napari's worker threads cannot be stopped, only waited for. A call in a process of its own can:
cancelling kills that process. The child is ``python -m zub_srm_napari.segment_files FOLDER``
(not multiprocessing, which would import the script that started napari once more); the image,
the mask, the settings and the labels pass through files in FOLDER, in ``/dev/shm`` where it
exists, which is removed when the run ends.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Optional

import numpy as np

from . import segment_files
from .segmentation import Settings


class Cancelled(Exception):
    """The run was cancelled before it ended."""


def _shared_folder() -> Optional[str]:
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


class SegmentationProcess:
    """One run of `segment_layer_data` in a child process.

    Parameters
    ----------
    image : numpy.ndarray
        2-D or 3-D, of uint8, uint16 or uint32 grey levels.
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
    """

    def __init__(self, image: np.ndarray, settings: Settings, mask: Optional[np.ndarray] = None):
        self._folder = Path(tempfile.mkdtemp(prefix="zub_srm_napari_", dir=_shared_folder()))
        self._process: Optional[subprocess.Popen] = None
        self._cancelled = False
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
            [sys.executable, "-m", segment_files.__name__, str(self._folder)], env=environment, stdin=subprocess.DEVNULL
        )

    def wait(self, timeout: float) -> bool:
        """Waits up to `timeout` seconds; True once the child has ended (or was killed by `cancel`)."""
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
            return segment_files.read_labels(self._folder, self._process.returncode)
        finally:
            self.close()

    def close(self) -> None:
        """Removes the run's files."""
        shutil.rmtree(self._folder, ignore_errors=True)
