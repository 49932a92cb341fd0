"""Q="auto"'s size walk: a small region joins a neighbour unless it stands out from all of them
by more than the noise makes a region of its size differ; the plain size walk of an explicit
min_size, which passes over the pairs that touch no small region, leaves the regions it did."""

import numpy as np
import pytest
from srm_reference import (
    ReferenceNoiseContrastSRM,
    SegmentOptions,
    reference_segment_call,
    segmented_input,
)

import zub_srm


def spotted(shape, sigma=8.0, seed=0, spots=6, contrast=4.0):
    """Noise around 100 with a few bright and dark spots of 3 to 12 pixels and a blurred step."""
    rng = np.random.default_rng(seed)
    picture = np.full(shape, 100.0)
    picture[..., shape[-1] // 2 :] += 6 * sigma
    picture[..., shape[-1] // 2] -= 3 * sigma  # a column halfway: the sliver of a blurred edge
    for spot in range(spots):
        corner = [rng.integers(2, extent // 2 - 4) for extent in shape]
        extent = tuple(slice(c, c + rng.integers(2, 4)) for c in corner)
        picture[extent] += contrast * sigma * (1 if spot % 2 else -1)
    return np.clip(np.rint(picture + rng.normal(0, sigma, shape)), 0, 255).astype(np.uint8)


def noise_of(Q, levels):
    """The noise deviation behind a Q from the noise alone, Q = (levels / 2σ)²."""
    return levels / (2 * np.sqrt(Q))


@pytest.mark.parametrize(
    "image, keywords, min_size",
    [
        (spotted((128, 128)), {}, 200),
        (spotted((32, 32, 32), sigma=6.0), {}, 1000),
        (spotted((96, 96)) / 255.0, {}, 200),
        (np.stack([spotted((96, 96)), spotted((96, 96), seed=1)], axis=-1), {"channel_axis": -1}, 200),
        (spotted((96, 96)), {"mask": np.pad(np.ones((80, 90), bool), ((16, 0), (0, 6)))}, 200),
        (spotted((96, 96)), {"order_sigma": 1.5}, 200),
    ],
    ids=["2-D", "3-D", "float", "two channels", "mask", "order_sigma"],
)
def test_auto_segments_as_the_reference_with_the_noise_it_measured(image, keywords, min_size):
    Q = zub_srm.estimate_q(image, **{k: v for k, v in keywords.items() if k != "order_sigma"})
    options = SegmentOptions(statistical_levels=16, min_size=min_size, order_sigma=keywords.get("order_sigma"))
    mask = keywords.get("mask")
    values, pixels, options = segmented_input(image, options, keywords.get("channel_axis"), mask)
    levels = options.levels or 256
    reference = ReferenceNoiseContrastSRM(pixels, Q, options, mask, noise=noise_of(Q, levels))
    reference.segment()
    np.testing.assert_array_equal(zub_srm.segment(image, "auto", **keywords), reference.labels())


def test_spots_stay_specks_and_slivers_go():
    """Of the regions below the minimum size (16 pixels), the spots of 4 to 9 pixels at 4 noise
    deviations are left, and at most one speck of noise (the rule lets noise leave one in an
    image, on average): the other specks and the pieces of the column halfway up the step joined
    a neighbour."""
    image = spotted((128, 128))
    labels = zub_srm.segment(image, "auto")
    sizes = np.bincount(labels.ravel())
    small = np.nonzero((sizes > 0) & (sizes < 16))[0]
    spot_pixels = np.abs(image.astype(float) - np.where(np.arange(128) < 64, 100, 148)) > 2.5 * 8
    spots = [label for label in small if spot_pixels[labels == label].mean() > 0.7]
    assert len(spots) >= 5  # six spots, two of which may touch
    assert len(small) - len(spots) <= 1


def test_a_flat_image_of_noise_is_one_region_or_nearly():
    rng = np.random.default_rng(3)
    for shape in ((256, 256), (48, 48, 48)):
        image = np.clip(np.rint(120 + rng.normal(0, 10, shape)), 0, 255).astype(np.uint8)
        assert zub_srm.segment(image, "auto").max() <= 4


@pytest.mark.parametrize(
    "image, keywords",
    [
        (spotted((64, 64), sigma=20.0), {}),
        (spotted((16, 16, 16), sigma=20.0), {}),
        (np.stack([spotted((48, 48), sigma=20.0)] * 3, axis=-1), {"channel_axis": -1}),
        (spotted((64, 64), sigma=20.0), {"mask": np.arange(64 * 64).reshape(64, 64) % 5 != 0}),
    ],
    ids=["2-D", "3-D", "colour", "mask"],
)
@pytest.mark.parametrize("min_size", [3, 40])
@pytest.mark.parametrize("Q", [256.0, 1e6], ids=["some refused", "most refused"])
def test_an_explicit_min_size_walks_as_the_reference(image, keywords, min_size, Q):
    """Q 256 leaves many small regions, so the size walk meets most of the pairs the merge test
    refused; under Q 10^6 it refuses more than a quarter of all, and the walk passes over all."""
    options = SegmentOptions(min_size=min_size)
    expected, _ = reference_segment_call(image, Q, options, **keywords)
    np.testing.assert_array_equal(zub_srm.segment(image, Q, min_size=min_size, **keywords), expected)
