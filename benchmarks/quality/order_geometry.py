"""Why order_sigma's regions came out as rectangles: a study on a crop of stardist's nuclei image.

    python benchmarks/quality/order_geometry.py --output /tmp/order_geometry.png

With the pairs visited by their own difference in the smoothed image, a pair along x sees only
the x part of the smoothed gradient: by a threshold t, the x-pairs taken are those where
|d/dx| < t and the y-pairs those where |d/dy| < t, so a region growing from the top of a smooth
bump reaches the square |x|, |y| < c, not the disc. On a smooth image (a nucleus with little
noise) the boundaries therefore run along the axes and the inner regions are rectangles,
however finely the smoothed levels are kept. Visiting each pair by the length of the smoothed
gradient at it instead (its own difference with the mean of the central differences across it
at its two pixels), as order_sigma now does, makes the fronts round.

This runs srm_reference's model (tests/) with both visiting orders on the 160 × 160 crop at the
top left of the image, as uint8 (its values are 0 to 235): the module's order and, as
OwnDifferenceOrder, the order of each pair's own smoothed difference that came before it. It
prints F for Q = 32 and 128; the picture shows the boundaries, the own difference's on the
left. Needs stardist (benchmarks/quality/requirements-real-images.txt); takes about a minute.
(benchmarks/quality/order_lines.py measures the module itself on the whole image.)
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from scoring import boundary, score  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
import srm_reference  # noqa: E402

CROP = 160
SIGMA = 2.0
GAIN = 256  # uint8's


class OwnDifferenceOrder(srm_reference.ReferenceChannelSRM):
    """The model with the pairs visited by their own difference in the smoothed image."""

    def visiting_order(self):
        smoothed = srm_reference.smoothed_pixels(self.channel_pixels, self.shape, self.inside, self.order_sigma, GAIN)
        keyed = [(abs(smoothed[p][0] - smoothed[q][0]), code) for code, p, q in self.existing_pairs()]
        return [code for _, code in sorted(keyed)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=Path, help="also write the boundaries of each run to this PNG")
    args = parser.parse_args(argv)
    from stardist import data

    image, mask = data.test_image_nuclei_2d(return_mask=True)
    image = image[:CROP, :CROP].astype(np.uint8)
    truth = mask[:CROP, :CROP].astype(np.int32) + 1
    tiles = []
    print("| Q | order | regions | F |\n|---:|---|---:|---:|")
    for Q in (32.0, 128.0):
        row = []
        for name, model in (
            ("own smoothed difference", OwnDifferenceOrder),
            ("gradient length", srm_reference.ReferenceChannelSRM),
        ):
            segmenter = model(image[..., None], Q, srm_reference.SegmentOptions(order_sigma=SIGMA))
            segmenter.segment()
            labels = segmenter.labels()
            print(f"| {Q:g} | {name} | {labels.max()} | {score(truth, labels).F:.4f} |", flush=True)
            grey = np.clip(image.astype(float) * 2, 0, 255).astype(np.uint8)
            picture = np.stack([grey] * 3, axis=-1)
            picture[boundary(labels)] = (255, 0, 0)
            row.append(picture)
        tiles.append(np.concatenate(row, axis=1))
    if args.output:
        from skimage.io import imsave

        imsave(args.output, np.concatenate(tiles, axis=0))


if __name__ == "__main__":
    main()
