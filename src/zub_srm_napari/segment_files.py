"""The worker process of `separate_process`: segments the image in FOLDER into FOLDER/labels.npy.

    python -m zub_srm_napari.segment_files FOLDER PARENT_PID

FOLDER holds ``image.npy``, ``settings.json`` and, with a mask, ``mask.npy``; the labels go to
``labels.npy`` and the Q used to ``q.json``, or an exception to ``error.pickle`` instead, to be
raised again in the parent. Should the parent PARENT_PID end first (killed, say), this process
removes FOLDER and ends too.
"""

from __future__ import annotations

import json
import os
import pickle
import shutil
import sys
import threading
import time
from dataclasses import asdict
from pathlib import Path

import numpy as np

from .segmentation import Settings, segment_with_q

PARENT_POLL_SECONDS = 0.1
"""How often the child looks whether its parent still lives."""

_writing = threading.Lock()  # held while a result is written into the folder
_parent_gone = threading.Event()  # once set, nothing more is written: the folder is being removed


def write_array(path: Path, array: np.ndarray) -> None:
    """Writes an array as ``.npy`` through a memory map, without a second copy in memory."""
    mapped = np.lib.format.open_memmap(path, mode="w+", dtype=array.dtype, shape=array.shape)
    mapped[...] = array
    mapped.flush()
    del mapped


def write_settings(folder: Path, settings: Settings) -> None:
    (folder / "settings.json").write_text(json.dumps(asdict(settings)))


def read_settings(folder: Path) -> Settings:
    return Settings.from_record(json.loads((folder / "settings.json").read_text()))


def read_result(folder: Path, exit_code: int) -> tuple[np.ndarray, float]:
    """The labels the child wrote and the Q it used; raises the exception it wrote, or for a
    child that died."""
    error = folder / "error.pickle"
    if error.exists():
        raise pickle.loads(error.read_bytes())
    if exit_code != 0:
        raise RuntimeError(f"the segmenting process ended with exit code {exit_code}")
    return np.load(folder / "labels.npy"), json.loads((folder / "q.json").read_text())


def segment_folder(folder: Path) -> None:
    try:
        image = np.load(folder / "image.npy", mmap_mode="r")
        mask = np.load(folder / "mask.npy", mmap_mode="r") if (folder / "mask.npy").exists() else None
        labels, q = segment_with_q(image, read_settings(folder), mask)
        with _writing:
            if not _parent_gone.is_set():
                write_array(folder / "labels.npy", labels)
                (folder / "q.json").write_text(json.dumps(q))
    except Exception as error:
        # Reading a folder that `end_with_parent` removes fails too: that is not written back.
        with _writing:
            if not _parent_gone.is_set():
                (folder / "error.pickle").write_bytes(pickle.dumps(error))


def end_with_parent(folder: Path, parent_pid: int) -> None:
    """Watches, in a thread, that the parent lives (`zub_srm.segment` releases the interpreter
    lock); once it has gone, removes `folder` and ends this process at once."""

    def watch():
        while os.getppid() == parent_pid:
            time.sleep(PARENT_POLL_SECONDS)
        _parent_gone.set()
        with _writing:  # a write under way ends first, and no other starts
            shutil.rmtree(folder, ignore_errors=True)
            os._exit(1)

    threading.Thread(target=watch, name="end with parent", daemon=True).start()


if __name__ == "__main__":
    end_with_parent(Path(sys.argv[1]), int(sys.argv[2]))
    segment_folder(Path(sys.argv[1]))
