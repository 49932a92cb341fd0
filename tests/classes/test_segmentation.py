"""Segmentation results on small images with known answers."""

import time

import numpy as np
import pytest
from segmenters import CLASSES, DTYPES, KINDS, kind_id, segment

import zub_srm


def q_for_range_factor_1024(dtype):
    """The Q that gives every pixel type the merge bound of 8-bit pixels at Q = 32."""
    levels = 2 ** (8 * np.dtype(dtype).itemsize)
    return levels**2 / 2048


@pytest.mark.parametrize(
    "row, expected",
    [
        ([0, 0, 30], [10, 10, 10]),  # last test: 900 against a bound of about 1071.4
        ([0, 0, 33], [0, 0, 33]),  # 1089 is above it
        ([0, 34], [17, 17]),  # two pixels: 34² = 1156 against about 1159.8
        ([0, 35], [0, 35]),  # 35² = 1225
        ([10, 13], [11, 11]),  # the mean 11.5 is truncated
        ([200], [200]),
    ],
)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("ndim", [2, 3])
def test_worked_examples(row, expected, dtype, ndim):
    image = np.array(row, dtype).reshape((1,) * (ndim - 1) + (-1,))
    result = segment(image, q_for_range_factor_1024(dtype))
    assert result.dtype == dtype and result.shape == image.shape
    np.testing.assert_array_equal(result.ravel(), expected)


def test_q_32_on_8_bit_pixels_is_the_reference_bound():
    np.testing.assert_array_equal(segment(np.array([[0, 0, 30]], np.uint8), 32), [[10, 10, 10]])
    np.testing.assert_array_equal(segment(np.array([[0, 35]], np.uint8), 32), [[0, 35]])


@pytest.mark.parametrize(
    "dtype, value",
    [
        (np.uint8, 0),
        (np.uint8, 255),
        (np.uint16, 65535),
        (np.uint16, 4660),
        (np.uint32, 2**31),
        (np.uint32, 2**32 - 1),
        (np.uint32, 2**31 - 1),
    ],
)
@pytest.mark.parametrize("shape", [(4, 4), (1, 1), (3, 4, 5), (1, 7, 1)])
def test_uniform_images_come_back_unchanged(dtype, value, shape):
    image = np.full(shape, value, dtype)
    result = segment(image, 32)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, image)


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_q_zero_merges_everything_and_negative_q_nothing(kind):
    ndim, dtype = kind
    image = np.arange(1, 2**ndim + 1, dtype=dtype).reshape((2,) * ndim) * 20
    np.testing.assert_array_equal(segment(image, -1.0), image)
    np.testing.assert_array_equal(segment(image, float("inf")), image)
    np.testing.assert_array_equal(segment(image, float("nan")), image)
    merged = segment(image, 0.0)
    assert len(np.unique(merged)) == 1


def test_regions_follow_the_image_not_the_pixel_order():
    # Two flat halves, a step of 100: the halves stay apart, each exact.
    image = np.zeros((6, 8), np.uint8)
    image[:, 4:] = 100
    np.testing.assert_array_equal(segment(image, 32), image)
    # A noisy ramp inside each half is smoothed to one level per half.
    noisy = image + np.tile([0, 1, 2, 1], (6, 2)).astype(np.uint8)
    result = segment(noisy, 32)
    assert len(np.unique(result[:, :4])) == 1 and len(np.unique(result[:, 4:])) == 1
    assert result[0, 0] < 5 and 100 <= result[0, 7] < 105


def test_3d_result_axis_order():
    # Slice 1 of a 2 x 3 x 4 volume differs from slice 0; rows and columns are
    # each uniform within a slice.
    volume = np.zeros((2, 3, 4), np.uint8)
    volume[1] = 200
    result = segment(volume, 32)
    assert result.shape == (2, 3, 4)
    np.testing.assert_array_equal(result, volume)
    # Along the other axes, too.
    for axis in (1, 2):
        stepped = np.moveaxis(volume, 0, axis).copy()
        np.testing.assert_array_equal(segment(stepped, 32), stepped)


def test_depth_one_volume_matches_its_slice():
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, size=(7, 9)).astype(np.uint8)
    for Q in (4, 32, 256):
        np.testing.assert_array_equal(segment(image[None], Q)[0], segment(image, Q))


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
def test_repeated_calls_and_fresh_results(kind):
    ndim, dtype = kind
    rng = np.random.default_rng(11)
    image = rng.integers(0, 40, size=(5,) * ndim).astype(dtype)
    segmenter = CLASSES[kind](image, 16)

    before = segmenter.get_result()
    assert before.dtype == dtype and before.shape == image.shape and not before.any()

    segmenter.segment()
    first = segmenter.get_result()
    again = segmenter.get_result()
    assert first is not again and not np.shares_memory(first, again)
    assert first.flags.c_contiguous and first.base is None
    np.testing.assert_array_equal(first, again)
    again[...] = 1  # results belong to the caller
    np.testing.assert_array_equal(segmenter.get_result(), first)

    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), first)


def test_changed_image_is_segmented_as_changed():
    image = np.array([[0, 0, 30]], np.uint8)
    segmenter = zub_srm.SRM2D_u8(image, 32)
    image[0, 2] = 33
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), [[0, 0, 33]])
    image[0, 2] = 30
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), [[10, 10, 10]])


def long_chain_image(rows=4, columns=32767):
    """Horizontal differences fall strictly from left to right, and rows
    alternate by 32768: every merge along a row absorbs the previous root."""
    x = np.arange(columns)
    row = np.where(x % 2 == 0, x // 2, 32767 - x // 2)
    image = np.tile(row, (rows, 1))
    image[1::2] += 32768
    return image.astype(np.uint16)


def best_time(image, Q, repeats=3):
    segmenter = zub_srm.SRM2D_u16(image, Q)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        segmenter.segment()
        times.append(time.perf_counter() - start)
    return min(times), segmenter.get_result()


def test_long_root_chains_segment_in_linear_time():
    crafted = long_chain_image()
    assert np.all(np.diff(np.abs(np.diff(crafted[0].astype(np.int64)))) < 0)
    smooth = np.tile(np.arange(crafted.shape[1], dtype=np.uint16) // 64, (4, 1))
    crafted_time, result = best_time(crafted, 1e-9)
    smooth_time, _ = best_time(smooth, 1e-9)
    assert len(np.unique(result)) == 1
    # Quadratic lookups take about a thousand times as long as the smooth image.
    assert crafted_time < 20 * smooth_time + 0.01
