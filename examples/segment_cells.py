"""Segments the bundled microscopy-like image and writes the result beside it.

python examples/segment_cells.py [Q]
"""

import sys
from pathlib import Path

import numpy as np

import zub_srm

HERE = Path(__file__).resolve().parent


def read_pgm(path):
    """Reads an 8-bit binary PGM (P5) image."""
    data = path.read_bytes()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    if magic != b"P5" or int(maxval) != 255:
        raise ValueError(f"{path}: not an 8-bit binary PGM image")
    return np.frombuffer(pixels, np.uint8, int(width) * int(height)).reshape(int(height), int(width))


def write_pgm(path, image):
    height, width = image.shape
    path.write_bytes(b"P5\n%d %d\n255\n" % (width, height) + image.astype(np.uint8).tobytes())


def main():
    Q = float(sys.argv[1]) if len(sys.argv) > 1 else 32.0
    image = read_pgm(HERE / "cells.pgm")
    labels, means = zub_srm.segment(image, Q, return_means=True)
    output = Path.cwd() / "cells_segmented.pgm"
    write_pgm(output, means)
    print(
        f"{image.shape[1]}x{image.shape[0]} image, Q = {Q:g}: "
        f"{len(np.unique(image))} grey levels in, {labels.max()} regions out; wrote {output}"
    )


if __name__ == "__main__":
    main()
