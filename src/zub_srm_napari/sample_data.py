"""The bundled cells image, as napari's sample data and as an array."""

from __future__ import annotations

from pathlib import Path

import numpy as np

CELLS = Path(__file__).with_name("cells.pgm")


def read_pgm(path: Path) -> np.ndarray:
    """Reads an 8-bit binary PGM (P5) image."""
    data = path.read_bytes()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    if magic != b"P5" or int(maxval) != 255:
        raise ValueError(f"{path}: not an 8-bit binary PGM image")
    return np.frombuffer(pixels, np.uint8, int(width) * int(height)).reshape(int(height), int(width)).copy()


def cells_image() -> np.ndarray:
    """The bundled microscopy-like image of cells, 256 x 256 uint8."""
    return read_pgm(CELLS)


def cells_sample() -> list[tuple[np.ndarray, dict, str]]:
    """napari's sample data contribution: the cells image as an Image layer named "cells"."""
    return [(cells_image(), {"name": "cells", "colormap": "gray"}, "image")]
