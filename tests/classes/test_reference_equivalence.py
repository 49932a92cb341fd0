"""The extension module against the slow Python model in srm_reference.

The first group pins the model to hand-computed cases; the rest draws many
small images and scale parameters and requires the module to reproduce the
model bit for bit, including decisions that sit within an ulp of the bound.
"""

import math
import struct

import numpy as np
import pytest
import segmenters
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from srm_reference import BOUND_SCALE, ReferenceSRM, convert_arguments, reference_segment
from srm_strategies import any_q, draw_borderline_q, images, ordinary_q, ulps_away

CLASSES = [(dims, dtype, cls) for (dims, dtype), cls in segmenters.CLASSES.items()]
CLASS_IDS = [cls.__name__ for _, _, cls in CLASSES]


def run_module(cls, image, Q, repeat=1):
    seg = cls(image, Q)
    for _ in range(repeat):
        seg.segment()
    return seg.get_result()


def assert_same_result(out, expected, image, Q):
    assert out.dtype == expected.dtype
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected, err_msg=f"Q={Q!r}\nimage=\n{image!r}")


# --- the model on hand-computed cases ------------------------------------------


@pytest.mark.parametrize(
    "dtype, pixels, Q, expected",
    [
        (np.uint8, [[0, 0, 30]], 32, [[10, 10, 10]]),
        (np.uint8, [[0, 0, 33]], 32, [[0, 0, 33]]),
        (np.uint8, [[0, 34]], 32, [[17, 17]]),
        (np.uint8, [[0, 35]], 32, [[0, 35]]),
        (np.uint8, [[10, 13]], 32, [[11, 11]]),
        (np.uint8, [[7]], 32, [[7]]),
        # Q = +0 merges everything into the running mean; -0, negative, NaN and inf merge nothing
        (np.uint8, [[0, 200], [100, 255]], 0.0, [[138, 138], [138, 138]]),
        (np.uint8, [[5, 5], [5, 5]], -0.0, [[5, 5], [5, 5]]),
        (np.uint8, [[5, 5], [5, 5]], -1.0, [[5, 5], [5, 5]]),
        (np.uint8, [[5, 5], [5, 5]], math.nan, [[5, 5], [5, 5]]),
        (np.uint8, [[5, 5], [5, 5]], math.inf, [[5, 5], [5, 5]]),
        (np.uint32, [[2**32 - 1] * 4] * 4, 32, [[2**32 - 1] * 4] * 4),
        (np.uint32, [[2**31, 2**31 + 1]], 32, [[2**31, 2**31]]),
        (np.uint16, np.zeros((0, 5)), 32, np.zeros((0, 5))),
    ],
)
def test_reference_worked_examples(dtype, pixels, Q, expected):
    out = reference_segment(np.array(pixels, dtype=dtype), Q)
    assert out.dtype == dtype
    np.testing.assert_array_equal(out, np.array(expected, dtype=dtype))


@pytest.mark.parametrize(
    "dtype, shape, range_factor, log_delta",
    [
        (np.uint8, (1, 1), 1024.0, 3.5835190),
        (np.uint8, (1, 2), 1024.0, 4.9698133),
        (np.uint16, (100, 100), 67108864.0, 22.004200),
        (np.uint32, (1, 3), 2.0**58, 2 * math.log(18)),
    ],
)
def test_reference_constants(dtype, shape, range_factor, log_delta):
    srm = ReferenceSRM(np.zeros(shape, dtype=dtype), 32)
    assert srm.range_factor == range_factor
    assert srm.log_delta.dtype == np.float32
    assert srm.log_delta == np.float32(log_delta)


def test_reference_empty_image_has_infinite_negative_log_delta():
    assert ReferenceSRM(np.zeros((0, 3, 2), dtype=np.uint8), 32).log_delta == -np.inf


def test_reference_two_pixel_bound_and_scale():
    srm = ReferenceSRM(np.zeros((1, 2), dtype=np.uint8), 32)
    assert BOUND_SCALE == 0.100000001490116119384765625
    assert 34**2 < srm.bound(1, 1) < 35**2
    assert srm.bound(1, 1) == pytest.approx(1159.77, abs=0.01)


def test_reference_pair_order_on_two_by_two_image():
    srm = ReferenceSRM(np.array([[10, 12], [10, 11]], dtype=np.uint8), 32)
    assert [code for code, _, _ in srm.existing_pairs()] == [0, 1, 3, 4]
    assert srm.visiting_order() == [1, 3, 4, 0]


def test_reference_depth_one_visits_the_pairs_of_its_slice():
    image = np.array([[3, 9, 3], [9, 3, 3]], dtype=np.uint8)
    flat, deep = ReferenceSRM(image, 32), ReferenceSRM(image[None], 32)
    assert [flat.decode(c) for c in flat.visiting_order()] == [deep.decode(c) for c in deep.visiting_order()]


SETTINGS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# --- the module against the model -------------------------------------------------


@pytest.mark.parametrize("dims, dtype, cls", CLASSES, ids=CLASS_IDS)
@SETTINGS
@given(data=st.data())
def test_module_matches_reference(dims, dtype, cls, data):
    image = data.draw(images(dims, dtype), label="image")
    Q = data.draw(any_q, label="Q")
    repeat = data.draw(st.integers(1, 2), label="segment calls")
    assert_same_result(run_module(cls, image, Q, repeat), reference_segment(image, Q), image, Q)


@pytest.mark.parametrize("dims, dtype, cls", CLASSES, ids=CLASS_IDS)
@SETTINGS
@given(data=st.data())
def test_module_matches_reference_near_decision_bounds(dims, dtype, cls, data):
    """Q solved so that one of the merge tests of a run lands on its bound, then nudged."""
    image = data.draw(images(dims, dtype), label="image")
    Q = draw_borderline_q(data, image, data.draw(ordinary_q, label="base Q"))
    assert_same_result(run_module(cls, image, Q), reference_segment(image, Q), image, Q)


@pytest.mark.parametrize("dims, dtype, cls", CLASSES, ids=CLASS_IDS)
@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_module_converts_arguments_like_reference(dims, dtype, cls, data):
    """Wider signed integers keep their low bits, views are read as shown, Q may be an int."""
    wide = data.draw(images(dims, np.uint32), label="image").astype(np.int64)
    wide -= data.draw(st.integers(0, 2**33), label="offset")
    view = wide.T if data.draw(st.booleans(), label="transposed") else wide[..., ::-1]
    Q = data.draw(st.integers(-3, 600), label="Q")
    image, q = convert_arguments(dtype, view, Q)
    assert_same_result(run_module(cls, view, Q), reference_segment(image, q), view, Q)


# --- decision flips at a searched Q ----------------------------------------------


def _bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def _double(bits):
    return struct.unpack("<d", struct.pack("<q", bits))[0]


def _merges(image, Q):
    return not np.array_equal(reference_segment(image, Q), image)


def flip_q(image):
    """Largest positive double Q at which the image still merges (merging is monotone in Q)."""
    lo, hi = _bits(5e-324), _bits(math.inf)
    assert _merges(image, _double(lo)) and not _merges(image, _double(hi))
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if _merges(image, _double(mid)):
            lo = mid
        else:
            hi = mid
    return _double(lo)


@pytest.mark.parametrize("layout", ["row", "column", "slices"])
@pytest.mark.parametrize(
    "dtype, pixels",
    [
        (np.uint8, [0, 34]),
        (np.uint8, [0, 1]),
        (np.uint8, [255, 0]),
        (np.uint8, [0, 0, 30]),
        (np.uint8, [0] * 299 + [9]),  # a region of 299 pixels enters with the size factor 256
        (np.uint16, [0, 1000]),
        (np.uint16, [65535, 0, 0]),
        (np.uint32, [0, 2**32 - 1]),
        (np.uint32, [2**31, 2**31 + 12345]),
        (np.uint32, [0, 0, 3_000_000_000]),
    ],
)
def test_module_flips_at_the_same_q(dtype, pixels, layout):
    shape = {"row": (1, len(pixels)), "column": (len(pixels), 1), "slices": (len(pixels), 1, 1)}[layout]
    image = np.array(pixels, dtype=dtype).reshape(shape)
    cls = segmenters.CLASSES[(len(shape), dtype)]
    q_flip = flip_q(image)
    assert not _merges(image, ulps_away(q_flip, 1))
    for k in range(-3, 4):
        Q = ulps_away(q_flip, k)
        expected = reference_segment(image, Q)
        assert _merges(image, Q) == (k <= 0)
        assert_same_result(run_module(cls, image, Q), expected, image, Q)
