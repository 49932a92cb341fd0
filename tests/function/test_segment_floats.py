"""zub_srm.segment on float images: the 16-bit quantisation, the 8-bit round trip, refusals."""

import numpy as np
import pytest
from skimage.util import img_as_float

import zub_srm


def pictures(count, seed):
    """Random 8-bit pictures, 2-D and 3-D, grey and colour: noisy steps, flat areas, noise."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        shape = [(40, 33), (7, 12, 9), (25, 30, 3), (5, 8, 6, 2)][i % 4]
        steps = np.indices(shape[:2]).sum(axis=0) * 3 // sum(shape[:2]) * 80
        steps = steps.reshape(shape[:2] + (1,) * (len(shape) - 2))
        noise = rng.integers(0, rng.choice([4, 40, 256]), size=shape)
        yield np.clip(steps + noise, 0, 255).astype(np.uint8), (-1 if i % 4 >= 2 else None)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_img_as_float_of_an_8_bit_picture_segments_as_the_picture(dtype):
    for picture, axis in pictures(24, seed=int(np.dtype(dtype).itemsize)):
        floats = img_as_float(picture).astype(dtype)
        for Q, min_size in [(8, 1), (32, 3), (1000, 1)]:
            keywords = {"channel_axis": axis, "min_size": min_size}
            expected = zub_srm.segment(picture, Q, **keywords)
            np.testing.assert_array_equal(zub_srm.segment(floats, Q, **keywords), expected)


def test_levels_are_quantised_over_the_data_range():
    # 12-bit data as floats over (0, 4095): the levels are those of the same data over (0, 1)
    image = np.random.default_rng(1).integers(0, 4096, (30, 30)).astype(np.float64)
    np.testing.assert_array_equal(zub_srm.segment(image, data_range=(0, 4095)), zub_srm.segment(image / 4095))
    # a smoothed image keeps its finer levels: a ramp of 300 steps of 1/65280 stays 150 regions at
    # a large Q, where at 8 bits it is 2
    ramp = np.repeat(np.arange(300)[None, :] / 65280, 4, axis=0)
    assert zub_srm.segment(ramp, 10**9).max() == 150
    assert zub_srm.segment(np.rint(ramp * 255) / 255, 10**9).max() == 2
    # statistical_levels reaches the merge test: a cap of 16 keeps a noisy patch from merging whole
    noisy = np.random.default_rng(2).random((40, 40)) * 0.2
    assert [zub_srm.segment(noisy, 32, statistical_levels=cap).max() for cap in (None, 16, 65536)] == [1, 2, 1]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_means_are_the_regions_own_values(dtype):
    image = np.array([[0.1, 0.2, 0.9], [0.15, 0.12, 0.95]], dtype)
    labels, means = zub_srm.segment(image, 32, return_means=True)
    np.testing.assert_array_equal(labels, [[1, 1, 2], [1, 1, 2]])
    assert means.dtype == dtype
    left = (np.float64(image[0, 0]) + np.float64(image[0, 1]) + np.float64(image[1, 0]) + np.float64(image[1, 1])) / 4
    np.testing.assert_array_equal(means[:, :2], np.full((2, 2), dtype(left)))
    np.testing.assert_array_equal(means[:, 2], dtype((np.float64(image[0, 2]) + np.float64(image[1, 2])) / 2))


@pytest.mark.parametrize(
    "values, keywords, error, message",
    [
        ([[0.0, np.nan]], {}, ValueError, r"^image holds NaN; segment\(\) takes finite values \(pass mask="),
        ([[0.0, np.inf]], {}, ValueError, r"^image holds infinite values; "),
        ([[-np.inf, 0.5]], {"mask": np.array([[True, True]])}, ValueError, r"infinite values inside the mask"),
        ([[-0.5, 1.25]], {}, ValueError, r"from -0\.5 to 1\.25, outside data_range \(0\.0, 1\.0\): pass data_range"),
        ([[0.0, 300.0]], {"data_range": (0, 255)}, ValueError, r"from 0\.0 to 300\.0, outside data_range \(0\.0, 255"),
        ([[0.0, 1.0]], {"data_range": (1, 1)}, ValueError, r"^data_range must be a pair \(low, high\) of finite"),
        ([[0.0, 1.0]], {"data_range": (0, np.inf)}, ValueError, r"data_range must be a pair.*not \(0, inf\)"),
        ([[0.0, 1.0]], {"data_range": (-1e308, 1e308)}, ValueError, r"data_range must be a pair"),
        ([[0.0, 1.0]], {"data_range": "01"}, ValueError, r"data_range must be a pair.*not '01'"),
        ([[0.0, 1.0]], {"data_range": (0, 1, 2)}, ValueError, r"data_range must be a pair"),
        ([[0.0, 1.0]], {"levels": 4096}, ValueError, r"^levels applies to integer images; .* data_range=\(low, high\)"),
        ([[0.0, 1.0]], {"statistical_levels": 65537}, ValueError, r"statistical_levels .* to levels \(65536\)"),
        (np.array([[0, 1]], np.uint8), {"data_range": (0, 1)}, ValueError, r"^data_range applies to float images"),
    ],
)
def test_refusals(values, keywords, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(np.asarray(values), **keywords)


def test_values_outside_the_mask_are_not_looked_at():
    image = np.array([[0.2, 0.2, np.nan, -7.0]])
    mask = np.array([[True, True, False, False]])
    labels, means = zub_srm.segment(image, mask=mask, return_means=True)
    np.testing.assert_array_equal(labels, [[1, 1, 0, 0]])
    np.testing.assert_array_equal(means, [[0.2, 0.2, 0.0, 0.0]])


def test_explicit_none_is_the_default():
    image = np.random.default_rng(3).random((20, 20))
    np.testing.assert_array_equal(zub_srm.segment(image, levels=None, data_range=None), zub_srm.segment(image))
