"""zub_srm.segment with channel_axis: colour and multi-channel images in any layout."""

import numpy as np
import pytest
from skimage.color import rgb2gray

import zub_srm


def equal_luminance_halves(shape=(24, 32)):
    """Two halves of one luminance (rgb2gray's 0.2125 R + 0.7154 G + 0.0721 B = 108.4) and
    different hue, with a little noise in each channel."""
    image = np.empty(shape + (3,), np.float64)
    image[:, : shape[1] // 2] = (200, 80, 120)
    image[:, shape[1] // 2 :] = (60, 117.55, 160)
    noise = np.random.default_rng(0).normal(0, 2, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def test_hue_at_equal_luminance_is_told_apart():
    image = equal_luminance_halves()
    labels = zub_srm.segment(image, 32, channel_axis=-1)
    np.testing.assert_array_equal(np.unique(labels[:, :16]), [1])
    np.testing.assert_array_equal(np.unique(labels[:, 16:]), [2])
    assert zub_srm.segment((rgb2gray(image) * 255).astype(np.uint8), 32).max() == 1


@pytest.mark.parametrize(
    "shape, axis",
    [((20, 30, 3), 0), ((20, 30, 3), 1), ((20, 30, 4), -3), ((6, 7, 8, 2), 2), ((6, 7, 8, 4), 0), ((6, 7, 8, 3), -4)],
)
def test_any_channel_axis_segments_as_channels_last(shape, axis):
    # `shape` with the channels last, where `axis` moves them
    rng = np.random.default_rng(sum(shape))
    last = np.clip(rng.integers(0, 60, shape) + np.indices(shape).sum(axis=0) * 9, 0, 255).astype(np.uint8)
    image = np.moveaxis(last, -1, axis)
    labels, means = zub_srm.segment(image, 64, channel_axis=axis, return_means=True)
    expected_labels, expected_means = zub_srm.segment(last, 64, channel_axis=-1, return_means=True)
    np.testing.assert_array_equal(labels, expected_labels)
    assert means.shape == image.shape and means.dtype == image.dtype and means.flags.c_contiguous
    np.testing.assert_array_equal(means, np.moveaxis(expected_means, -1, axis))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32, np.float32])
def test_one_channel_is_the_grey_image(dtype):
    grey = np.random.default_rng(1).integers(0, 256, (5, 30, 20)).astype(dtype)
    if grey.dtype.kind == "f":
        grey /= 255
    keywords = {"levels": None} if grey.dtype.kind == "u" else {}
    labels, means = zub_srm.segment(grey[None], 16, channel_axis=0, min_size=2, return_means=True, **keywords)
    expected_labels, expected_means = zub_srm.segment(grey, 16, min_size=2, return_means=True, **keywords)
    np.testing.assert_array_equal(labels, expected_labels)
    np.testing.assert_array_equal(means[0], expected_means)


def test_a_pair_merges_only_when_every_channel_passes():
    # each channel alone lies within the test's bound of 0 0 30 (one region); any channel 200 off refuses
    for channel in range(4):
        image = np.zeros((1, 3, 4), np.uint8)
        image[0, 2] = 30
        assert zub_srm.segment(image, 32, channel_axis=-1).max() == 1
        image[0, 2, channel] = 200
        np.testing.assert_array_equal(zub_srm.segment(image, 32, channel_axis=-1), [[1, 1, 2]])


@pytest.mark.parametrize(
    "shape, axis, error, message",
    [
        ((8, 8, 3), 3, ValueError, r"^channel_axis 3 is out of range for an image of 3 axes$"),
        ((8, 8, 3), -4, ValueError, r"^channel_axis -4 is out of range"),
        ((8, 8, 3), "-1", TypeError, r"^channel_axis must be None or an integer axis, not '-1'$"),
        ((8, 8, 3), True, TypeError, r"not True"),
        ((8, 8, 3), 1.0, TypeError, r"not 1\.0"),
        ((8, 8, 5), -1, ValueError, r"^image has shape \(8, 8, 5\), 5 channels along channel_axis -1; .* 1 to 4"),
        ((8, 8, 0), -1, ValueError, r"0 channels"),
        ((8, 8), -1, ValueError, r"^image has shape \(8, 8\); with channel_axis=-1 segment\(\) takes 3-D and 4-D"),
        ((2, 3, 4, 5, 3), -1, ValueError, r"takes 3-D and 4-D arrays"),
        ((2, 3, 4, 3), None, ValueError, r"shape \(2, 3, 4, 3\);.*with channel_axis=, also their colour images"),
    ],
)
def test_refusals(shape, axis, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(np.zeros(shape, np.uint8), channel_axis=axis)
