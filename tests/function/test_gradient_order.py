"""zub_srm.segment(..., order_sigma=s) visits the pairs by the length of the smoothed gradient at
each pair, so that regions on smooth content grow with round fronts, not along the axes; the key
itself is pinned by hand here and to the module through srm_reference (test_smoothed_order)."""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call, smoothed_gradient_key

import zub_srm

# Smoothed levels of a 3 x 3 image, C order, one channel.
LEVELS = [(0,), (0,), (0,), (10,), (20,), (30,), (40,), (50,), (60,)]


@pytest.mark.parametrize(
    "inside, pixel, axis, key",
    [
        # Own difference 10; across, the central differences 20 and 25: sqrt(100 + 22.5**2).
        ([True] * 9, 3, 1, 25),
        # The pixel above p left out: one-sided below it, 30, never reading the pixel's 0.
        ([False] + [True] * 8, 3, 1, 29),
        # At the image's top edge: one-sided, 10 and 20, over a difference of 0: 15.
        ([True] * 9, 0, 1, 15),
        # Along the first axis: own difference 30; across, one-sided at the left edge, 10 and 10.
        ([True] * 9, 3, 0, 32),
        # No neighbour across inside: the own difference alone.
        ([True, False, False, True, False, False, True, False, False], 0, 0, 10),
    ],
)
def test_the_key_is_the_rounded_length_of_the_gradient_at_the_pair(inside, pixel, axis, key):
    assert smoothed_gradient_key(LEVELS, (3, 3), inside, pixel, axis) == key


def test_the_key_of_several_channels_is_the_largest_channels():
    levels = [(v, 2 * v) for (v,) in LEVELS]
    assert smoothed_gradient_key(levels, (3, 3), [True] * 9, 3, 1) == 49  # sqrt(400 + 45**2)


def bump(shape, sigma):
    """A smooth Gaussian bump in the middle of the image, uint8."""
    offsets = np.indices(shape) - (np.array(shape) // 2).reshape((-1,) + (1,) * len(shape))
    radius = np.sqrt((offsets**2).sum(axis=0))
    return np.rint(200 * np.exp(-(radius**2) / (2 * sigma * sigma)) + 20).astype(np.uint8), radius


@pytest.mark.parametrize(
    "shape, sigma, Q, channels",
    [((81, 81), 18.0, 64, 1), ((81, 81), 18.0, 256, 1), ((81, 81), 18.0, 64, 2), ((41, 41, 41), 8.0, 64, 1)],
)
def test_a_region_on_a_smooth_bump_grows_round(shape, sigma, Q, channels):
    # By each pair's own smoothed difference the middle region was a square (a cube): its
    # farthest pixel 1.17-1.24 times the radius of the disc (ball) of its size.
    image, radius = bump(shape, sigma)
    channel_axis = None
    if channels > 1:  # the bump in the second channel, the first flat
        image = np.stack([np.full_like(image, 90), image], axis=-1)
        channel_axis = -1
    labels = zub_srm.segment(image, Q, order_sigma=2.0, channel_axis=channel_axis)
    middle = labels == labels[tuple(n // 2 for n in shape)]
    size = middle.sum()
    equal_radius = np.sqrt(size / np.pi) if len(shape) == 2 else (3 * size / (4 * np.pi)) ** (1 / 3)
    assert size > 100
    assert radius[middle].max() < 1.08 * equal_radius


def test_keys_of_32_bit_levels_past_32_bits_share_the_last_as_in_the_model():
    # Pixels of 0 and 2**32 - 1 and a sigma too small to blur: lengths up to sqrt(2) (2**32 - 1),
    # squares past 64 bits.
    rng = np.random.default_rng(2)
    image = np.where(rng.random((9, 10)) < 0.5, 0, 2**32 - 1).astype(np.uint32)
    levels = [(int(v),) for v in image.ravel()]
    keys = [
        smoothed_gradient_key(levels, image.shape, [True] * image.size, p, 1) for p in range(image.size) if p % 10 != 9
    ]
    assert max(keys) == 2**32 - 1 and keys.count(2**32 - 1) > 1
    for Q in (4, 64):
        expected, _ = reference_segment_call(image, Q, SegmentOptions(order_sigma=0.1))
        np.testing.assert_array_equal(zub_srm.segment(image, Q, order_sigma=0.1), expected)
