"""Straight boundaries from order_sigma on stardist's nuclei image: F, and the share of boundary
pixels that lie on straight lines along the axes, at a few Q with and without order_sigma=2.

    python benchmarks/quality/order_lines.py [--build FOLDER] [--output boundaries.png]

The image is the 512 × 512 fluorescence nuclei image stardist ships with its annotation
(benchmarks/quality/requirements-real-images.txt), values 0 to 235, segmented as uint8 with
levels=256; F is 1 - the adapted Rand error, the background a region of its own. A boundary
pixel counts as straight when it lies in a run of at least STRAIGHT_RUN boundary pixels along a
row or a column: the lines and rectangles that the order of each pair's own smoothed difference
drew (about 0.7 of the boundary at Q=32; 0.1 in the pixels' own order). --build puts a built
module first on the path; --output writes the boundaries at Q=32, order_sigma=2, in red.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

STRAIGHT_RUN = 12
SETTINGS = [(Q, sigma) for Q in (32.0, 64.0, 128.0, "auto") for sigma in (None, 2.0)]


def runs_along_rows(edges, length):
    """The pixels of `edges` in runs of at least `length` along the last axis."""
    kept = np.zeros_like(edges)
    for row, line in enumerate(edges):
        steps = np.diff(np.concatenate([[0], line.astype(np.int8), [0]]))
        for start, end in zip(np.flatnonzero(steps == 1), np.flatnonzero(steps == -1)):
            if end - start >= length:
                kept[row, start:end] = True
    return kept


def straight_share(edges, length=STRAIGHT_RUN):
    straight = runs_along_rows(edges, length) | runs_along_rows(edges.T, length).T
    return straight.sum() / max(1, edges.sum())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="a folder holding a built zub_srm module, searched first")
    parser.add_argument("--output", type=Path, help="write the boundaries at Q=32, order_sigma=2 to this PNG")
    args = parser.parse_args()
    if args.build:
        sys.path.insert(0, args.build)
    from scoring import boundary, score
    from stardist import data

    import zub_srm

    image, mask = data.test_image_nuclei_2d(return_mask=True)
    image = image.astype(np.uint8)  # its values are 0 to 235
    truth = mask.astype(np.int32) + 1
    print(f"zub_srm from {zub_srm.__file__}")
    print("| Q | order_sigma | regions | F | straight share of the boundary |\n|---|---|---:|---:|---:|")
    for Q, sigma in SETTINGS:
        labels = zub_srm.segment(image, Q, levels=256, order_sigma=sigma)
        edges = boundary(labels)
        print(
            f"| {Q} | {sigma or '-'} | {labels.max()} | {score(truth, labels).F:.4f} | {straight_share(edges):.3f} |",
            flush=True,
        )
        if args.output and Q == 32.0 and sigma:
            from skimage.io import imsave

            picture = np.stack([np.clip(image.astype(int) * 2, 0, 255).astype(np.uint8)] * 3, axis=-1)
            picture[edges] = (255, 0, 0)
            imsave(args.output, picture)


if __name__ == "__main__":
    main()
