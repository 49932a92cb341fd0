"""Constructor checks, their diagnostics on standard error, and image lifetime."""

import gc
import sys
import time
import weakref

import numpy as np
import pytest
from segmenters import CLASSES, KINDS, kind_id

import zub_srm


@pytest.mark.parametrize(
    "cls, image, message",
    [
        (zub_srm.SRM2D_u8, np.uint8(3), "invalid axis: 1 (ndim = 0)"),
        (zub_srm.SRM2D_u16, np.zeros(5, np.uint16), "invalid axis: 1 (ndim = 1)"),
        (zub_srm.SRM2D_u32, [1, 2, 3], "invalid axis: 1 (ndim = 1)"),
        (zub_srm.SRM3D_u8, np.zeros((2, 2), np.uint8), "invalid axis: 2 (ndim = 2)"),
        (zub_srm.SRM3D_u32, 7, "invalid axis: 2 (ndim = 0)"),
    ],
)
def test_missing_axis_raises_index_error_silently(cls, image, message, capfd):
    with pytest.raises(IndexError) as raised:
        cls(image, 32)
    assert str(raised.value) == message
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "cls, shape, line, message",
    [
        (zub_srm.SRM2D_u8, (2, 2, 2), "Expected 2D array, but got 3", "Error: Expected 2D array"),
        (zub_srm.SRM2D_u32, (1, 1, 1, 1), "Expected 2D array, but got 4", "Error: Expected 2D array"),
        (zub_srm.SRM3D_u16, (2, 2, 2, 2), "Expected 3D array, but got 4", "Error: Expected 3D array"),
        (zub_srm.SRM3D_u8, (1, 0, 1, 1, 1), "Expected 3D array, but got 5", "Error: Expected 3D array"),
    ],
)
def test_wrong_dimension_count(cls, shape, line, message, capfd):
    with pytest.raises(RuntimeError) as raised:
        cls(np.zeros(shape), 32)
    assert str(raised.value) == message
    assert capfd.readouterr() == ("", line + "\n")


@pytest.mark.parametrize(
    "cls, dtype, shape, line",
    [
        (zub_srm.SRM2D_u8, np.uint8, (40000, 40000), "Image too large: 1600000000 pixels, at most 1431655765"),
        (zub_srm.SRM2D_u16, np.uint16, (1, 1431655766), "Image too large: 1431655766 pixels, at most 1431655765"),
        (zub_srm.SRM3D_u8, np.uint8, (1000, 1000, 1432), "Image too large: 1432000000 pixels, at most 1431655765"),
        (zub_srm.SRM2D_u8, np.uint8, (0, 2**31), "Image extent too large: 2147483648, at most 2147483647"),
        (zub_srm.SRM3D_u32, np.uint32, (2**31, 0, 1), "Image extent too large: 2147483648, at most 2147483647"),
    ],
)
def test_too_large_images_are_refused_quickly(cls, dtype, shape, line, capfd):
    image = np.zeros(shape, dtype)  # mapped lazily: costs no memory until read
    start = time.perf_counter()
    with pytest.raises(RuntimeError, match="^Error: Image too large$"):
        cls(image, 32)
    assert time.perf_counter() - start < 1.0
    assert capfd.readouterr().err == line + "\n"


@pytest.mark.parametrize("kind", KINDS, ids=kind_id)
@pytest.mark.parametrize("empty_axis", [0, -1])
def test_zero_extent_images_construct_and_segment(kind, empty_axis):
    ndim, dtype = kind
    shape = [3] * ndim
    shape[empty_axis] = 0
    segmenter = CLASSES[kind](np.zeros(shape, dtype), 32)
    segmenter.segment()
    result = segmenter.get_result()
    assert result.shape == tuple(shape) and result.dtype == dtype


@pytest.mark.parametrize("Q", [0.0, -0.0, -5.0, float("nan"), float("inf"), 1e308, 5e-324])
def test_any_Q_is_accepted(Q):
    segmenter = zub_srm.SRM2D_u16(np.arange(6, dtype=np.uint16).reshape(2, 3), Q)
    segmenter.segment()
    assert segmenter.get_result().shape == (2, 3)


def test_segmenter_keeps_callers_array_alive():
    image = np.arange(12, dtype=np.uint8).reshape(3, 4)
    alive = weakref.ref(image)
    before = sys.getrefcount(image)
    segmenter = zub_srm.SRM2D_u8(image, 32)
    assert sys.getrefcount(image) == before + 1
    del image
    gc.collect()
    assert alive() is not None
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result().shape, (3, 4))
    del segmenter
    gc.collect()
    assert alive() is None


def test_converted_image_outlives_the_callers_source():
    source = np.arange(24, dtype=np.int64).reshape(2, 3, 4)
    expected = zub_srm.SRM3D_u8(source, 32)
    expected.segment()
    segmenter = zub_srm.SRM3D_u8(source, 32)
    del source
    gc.collect()
    np.zeros((2, 3, 4), np.int64) + 99  # reuse freed memory if the copy were gone
    segmenter.segment()
    np.testing.assert_array_equal(segmenter.get_result(), expected.get_result())
