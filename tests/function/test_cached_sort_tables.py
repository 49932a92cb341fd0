"""The visiting order's sorts take their slot tables from the table cache, which lends a call the
blocks of earlier ones: a call after others of other sizes, types, thread counts and orders must
sort as a first call does."""

import numpy as np
from srm_reference import SegmentOptions, reference_segment_call

import zub_srm

# (shape, dtype, threads, order_sigma): the counting sort of 8- and 16-bit levels and of the
# smoothed order's keys, the radix sort of 32-bit levels, in one block and in several.
CALLS = [
    ((40, 50), np.uint16, 1, None),
    ((1, 1), np.uint16, 1, None),
    ((60, 35), np.uint16, 3, None),
    ((30, 40), np.uint32, 1, None),
    ((70, 20), np.uint32, 4, None),
    ((12, 14, 16), np.uint16, 2, None),
    ((50, 45), np.uint8, 3, 1.5),
    ((25, 30), np.float32, 1, 1.5),
    ((9, 11), np.uint8, 1, None),
]


def image_of(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.random(shape, dtype=np.float32)
    return rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)


def segmented(call, seed):
    shape, dtype, threads, order_sigma = call
    return zub_srm.segment(image_of(shape, dtype, seed), 32.0, levels=None, threads=threads, order_sigma=order_sigma)


def test_calls_in_any_order_sort_alike():
    forward = [segmented(call, seed) for seed, call in enumerate(CALLS)]
    backward = [segmented(call, seed) for seed, call in reversed(list(enumerate(CALLS)))][::-1]
    for call, first, again in zip(CALLS, forward, backward):
        np.testing.assert_array_equal(first, again, err_msg=str(call))
    shape, dtype, threads, _ = CALLS[2]
    expected, _ = reference_segment_call(image_of(shape, dtype, 2), 32.0, SegmentOptions(levels=None))
    np.testing.assert_array_equal(forward[2], expected)
