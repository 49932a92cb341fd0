"""The worker process of `separate_process`: segments the image in FOLDER into FOLDER/labels.npy.

    python -m zub_srm_napari.segment_files FOLDER

FOLDER holds ``image.npy``, ``settings.json`` and, with a mask, ``mask.npy``; an exception is
written to ``error.pickle`` instead of the labels, to be raised again in the parent.
"""

from __future__ import annotations

import json
import pickle
import sys
from dataclasses import asdict
from pathlib import Path

import numpy as np

from .segmentation import Settings, segment_layer_data


def write_array(path: Path, array: np.ndarray) -> None:
    """Writes an array as ``.npy`` through a memory map, without a second copy in memory."""
    mapped = np.lib.format.open_memmap(path, mode="w+", dtype=array.dtype, shape=array.shape)
    mapped[...] = array
    mapped.flush()
    del mapped


def write_settings(folder: Path, settings: Settings) -> None:
    (folder / "settings.json").write_text(json.dumps(asdict(settings)))


def read_labels(folder: Path, exit_code: int) -> np.ndarray:
    """The labels the child wrote; raises the exception it wrote, or for a child that died."""
    error = folder / "error.pickle"
    if error.exists():
        raise pickle.loads(error.read_bytes())
    if exit_code != 0:
        raise RuntimeError(f"the segmenting process ended with exit code {exit_code}")
    return np.load(folder / "labels.npy")


def segment_folder(folder: Path) -> None:
    try:
        image = np.load(folder / "image.npy", mmap_mode="r")
        mask = np.load(folder / "mask.npy", mmap_mode="r") if (folder / "mask.npy").exists() else None
        settings = Settings(**json.loads((folder / "settings.json").read_text()))
        write_array(folder / "labels.npy", segment_layer_data(image, settings, mask))
    except Exception as error:
        (folder / "error.pickle").write_bytes(pickle.dumps(error))


if __name__ == "__main__":
    segment_folder(Path(sys.argv[1]))
