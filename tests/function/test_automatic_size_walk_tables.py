"""Q="auto"'s size walk keeps its tables right: each channel's side of a small region's
neighbours (four channels fill the byte it keeps them in), and the noise limits it keeps from
one image to the next, which hold only for images of the same pixel count and dimensions."""

import numpy as np
import pytest
from srm_reference import ReferenceNoiseContrastSRM, SegmentOptions

import zub_srm


def spots_on_noise(shape, seed, sigma=6.0, spots=((5, 5, +4.0), (-9, -9, -4.0))):
    """Noise around 100 with small square spots (corner, contrast in noise deviations)."""
    rng = np.random.default_rng(seed)
    picture = np.full(shape, 100.0)
    for corner_y, corner_x, contrast in spots:
        picture[..., corner_y : corner_y + 3, corner_x : corner_x + 3] += contrast * sigma
    return np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)


def reference_labels(image, channel_axis=None, mask=None):
    keywords = {"channel_axis": channel_axis, "mask": mask}
    Q = zub_srm.estimate_q(image, **keywords)
    pixels = image[..., None] if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    min_size = min(200 if pixels.ndim == 3 else 1000, int(np.prod(pixels.shape[:-1])))
    options = SegmentOptions(statistical_levels=16, min_size=min_size)
    noise = 256 / (2 * np.sqrt(Q))  # the noise behind a Q from the noise alone, Q = (levels / 2σ)²
    reference = ReferenceNoiseContrastSRM(pixels, Q, options, mask, noise=noise)
    reference.segment()
    return reference.labels()


def test_a_spot_that_stands_out_in_the_last_of_four_channels_alone_stays():
    flat = spots_on_noise((40, 40), seed=1, spots=())
    image = np.stack([flat, spots_on_noise((40, 40), seed=2, spots=()), flat, spots_on_noise((40, 40), seed=3)], -1)
    labels = zub_srm.segment(image, "auto", channel_axis=-1)
    np.testing.assert_array_equal(labels, reference_labels(image, channel_axis=-1))
    assert len(np.unique(labels[5:8, 5:8])) == 1 and labels[6, 6] != labels[0, 20]  # the bright spot


@pytest.mark.parametrize("order", [(0, 1, 2, 3), (3, 2, 1, 0)], ids=["growing", "shrinking"])
def test_images_of_other_sizes_one_after_another_segment_as_the_reference(order):
    """Of one shape, the mask's count of pixels alone differs between two of the images."""
    square = spots_on_noise((48, 48), seed=4)
    cases = [
        (spots_on_noise((40, 40), seed=5), None),
        (square, np.pad(np.ones((40, 48), bool), ((8, 0), (0, 0)))),
        (square, None),
        (spots_on_noise((12, 12, 12), seed=6, spots=((2, 2, 5.0),)), None),
    ]
    expected = [reference_labels(image, mask=mask) for image, mask in cases]
    for index in order + order:
        image, mask = cases[index]
        np.testing.assert_array_equal(zub_srm.segment(image, "auto", mask=mask), expected[index])
