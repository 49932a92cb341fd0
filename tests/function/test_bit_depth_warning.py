"""The warning of zub_srm.segment for integer images that use too little of their dtype's range,
and zub_srm.likely_bit_depth, the check behind it."""

import warnings

import numpy as np
import pytest

import zub_srm


def steps(top, dtype, shape=(16, 20)):
    """Four steps up to `top`."""
    return (np.indices(shape).sum(axis=0) * 4 // sum(shape) * (top // 3)).clip(0, top).astype(dtype)


@pytest.mark.parametrize(
    "dtype, top, bits",
    [
        (np.uint16, 4095, 12),
        (np.uint16, 1023, 10),
        (np.uint16, 1024, 12),
        (np.uint16, 4096, None),  # 1/16 of the range and more: as expected of 16-bit data
        (np.uint16, 3, 10),
        (np.uint16, 0, None),  # all 0: nothing to tell
        (np.uint32, 65535, 16),
        (np.uint32, 2**20 - 1, 20),
        (np.uint32, 2**24, 28),
        (np.uint32, 2**28, None),
        (np.uint8, 15, None),  # no camera gives 4 bits
    ],
)
def test_likely_bit_depth(dtype, top, bits):
    image = steps(top, dtype)
    image[0, 0] = top
    assert zub_srm.likely_bit_depth(image) == bits


def test_the_warning_names_the_depth_and_the_levels_to_pass_once_per_call():
    image = np.stack([steps(4000, np.uint16)] * 3, axis=-1)  # three channels, one warning
    with pytest.warns(UserWarning) as caught:
        labels = zub_srm.segment(image, channel_axis=-1)
    assert [str(w.message) for w in caught] == [
        "image holds uint16 values of at most 3999, less than 1/16 of the dtype's range: likely 12-bit data, "
        "which merges into too few regions; pass levels=4096 (or levels=None to keep the dtype's range without "
        "this warning)"
    ]
    assert caught[0].filename == __file__  # it points at the caller
    np.testing.assert_array_equal(labels, zub_srm.segment(image, channel_axis=-1, levels=None))


@pytest.mark.parametrize(
    "image, keywords",
    [
        (steps(4000, np.uint16), {"levels": 4096}),
        (steps(4000, np.uint16), {"levels": None}),
        (steps(40000, np.uint16), {}),
        (steps(15, np.uint8), {}),
        (steps(4000, np.uint16) / 65535, {}),
        # the pixels inside the mask decide (see below): dim ones outside do not count
        (np.array([[100, 5000]], np.uint16), {"mask": np.array([[False, True]])}),
        (np.zeros((0, 4), np.uint16), {}),
    ],
)
def test_no_warning(image, keywords):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        zub_srm.segment(image, **keywords)


def test_the_mask_decides_what_is_looked_at():
    image = np.array([[5000, 100, 200]], np.uint16)
    with pytest.warns(UserWarning, match=r"at most 200, .* likely 10-bit data"):
        zub_srm.segment(image, mask=np.array([[False, True, True]]))


@pytest.mark.parametrize(
    "image, error, message",
    [
        (np.zeros((2, 2), np.float32), TypeError, r"^image has dtype float32; likely_bit_depth\(\) takes uint8"),
        ("image", TypeError, r"dtype <U5"),
    ],
)
def test_likely_bit_depth_refusals(image, error, message):
    with pytest.raises(error, match=message):
        zub_srm.likely_bit_depth(image)
