"""order_sigma's keys of 32-bit levels inside the image, where a pair's neighbours across it all
lie in the image, take their terms in 64 bits while each lies below 2^31 and the wide sums past
it: pairs on both sides of that bound, held to the model."""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call
from test_segment_reference import assert_same_arrays

import zub_srm

# Steps of 2^29 - 1, 2^29 and 2^29 + 1 make the term 4a just below, at and above 2^31; pixels
# 2^30 apart on both sides of a pair make a term across it of about 2^31 as well.
LEVELS = np.array([0, 2**29 - 1, 2**29, 2**29 + 1, 2**30, 2**30 + 2**29], np.uint32)


@pytest.mark.parametrize("shape", [(9, 12), (5, 6, 7)])
@pytest.mark.parametrize("Q", [16.0, 64.0])
def test_keys_on_both_sides_of_the_narrow_bound_order_as_the_model(shape, Q):
    # A sigma too small to blur: the keys come from the pixels themselves. At these Q some
    # merges pass and some fail, so that a wrong key changes the labels.
    image = LEVELS[np.random.default_rng(2).integers(0, LEVELS.size, shape)]
    expected, _ = reference_segment_call(image, Q, SegmentOptions(order_sigma=0.1))
    got = zub_srm.segment(image, Q, order_sigma=0.1)
    assert_same_arrays("labels", got, expected, shape=shape, Q=Q)
