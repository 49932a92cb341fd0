"""zub_srm.segment on colour images, masks and floats against the model in srm_reference.

The model's channel segmenter, its mask rules and its quantisation of floats are pinned to
hand-computed cases first; then small images are drawn, their channel axis placed anywhere,
with masks, options and scale parameters on the edge of one merge decision, and the function
must give the model's labels, means and bit-depth warning bit for bit.
"""

import math
import warnings

import numpy as np
import pytest
import segmenters
from hypothesis import given
from hypothesis import strategies as st
from srm_reference import (
    ReferenceChannelSRM,
    SegmentOptions,
    likely_bit_depth,
    quantised_level,
    reference_labels_and_means,
    reference_segment_call,
    segmented_input,
)
from srm_strategies import (
    channel_images,
    draw_borderline_channel_q,
    float_images,
    masks,
    ordinary_q,
    segment_options,
)
from test_segment_reference import assert_same_arrays

import zub_srm


def segment_recording_warnings(image, Q, options, **keywords):
    """zub_srm.segment(..., return_means=True) and the bit depths its warnings name."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels, means = zub_srm.segment(image, Q, return_means=True, **options.as_keywords(), **keywords)
    depths = [int(str(w.message).split("likely ")[1].split("-bit")[0]) for w in caught]
    assert all(issubclass(w.category, UserWarning) for w in caught)
    return labels, means, depths


def check_against_model(image, Q, options, channel_axis=None, mask=None, data_range=None):
    keywords = {"channel_axis": channel_axis, "mask": mask}
    if data_range is not None:
        keywords["data_range"] = data_range
    expected_labels, expected_means = reference_segment_call(
        image, Q, options, channel_axis, mask, (0.0, 1.0) if data_range is None else data_range
    )
    labels, means, depths = segment_recording_warnings(image, Q, options, **keywords)
    case = {"Q": Q, "options": options, "channel_axis": channel_axis, "mask": mask, "image": image}
    assert_same_arrays("labels", labels, expected_labels, **case)
    assert_same_arrays("means", means, expected_means, **case)
    warned = None
    if options.levels is None and image.dtype.kind == "u":
        spatial = np.moveaxis(image, channel_axis, -1) if channel_axis is not None else image[..., None]
        warned = likely_bit_depth(spatial, mask)
    assert depths == ([] if warned is None else [warned]), case


def draw_channel_axis(data, ndim):
    """Any axis of an array of ``ndim`` axes, counted from the front or the back."""
    return data.draw(st.integers(-ndim, ndim - 1), label="channel_axis")


# --- the model on hand-computed cases ----------------------------------------------------------

CHANNEL_CASES = {
    # the red channel alone: 0 0 30 merge into one region at Q = 32 (30**2 = 900 < 1071.4 ...); a
    # green channel 0 0 200 keeps the last pixel apart, as grey 0 0 200 would
    "red merges": ([[[0, 0], [0, 0], [30, 0]]], None, [[1, 1, 1]]),
    "green refuses": ([[[0, 0], [0, 0], [30, 200]]], None, [[1, 1, 2]]),
    # pairs are visited by their largest channel difference: pixel 1 joins pixel 2 (largest
    # difference 5) before pixel 0 (largest difference 90, though its first channel is equal)
    "largest difference first": ([[[10, 0], [10, 90], [15, 95]]], None, [[1, 2, 2]]),
    # the mask leaves pixel 1 out: pixels 0 and 2 are never neighbours, label 0 between them
    "masked out middle": ([[[0, 0], [0, 0], [0, 0]]], [[True, False, True]], [[1, 0, 2]]),
    "nothing inside": ([[[7, 7], [7, 7]]], [[False, False]], [[0, 0]]),
}


@pytest.mark.parametrize("pixels, mask, expected", CHANNEL_CASES.values(), ids=CHANNEL_CASES)
def test_reference_channel_cases(pixels, mask, expected):
    srm = ReferenceChannelSRM(np.array(pixels, np.uint8), 32, mask=mask)
    srm.segment()
    assert_same_arrays("labels", srm.labels(), np.array(expected, np.int32))


def test_reference_mask_counts_the_pixels_inside():
    # 2 ln(6 n) with n = 2 inside, not the 10 pixels of the image
    srm = ReferenceChannelSRM(np.zeros((1, 10, 1), np.uint8), 32, mask=[[True, True] + [False] * 8])
    assert srm.log_delta == np.float32(2 * math.log(12))


@pytest.mark.parametrize(
    "x, low, high, level",
    [
        (0.0, 0, 1, 0),
        (1.0, 0, 1, 65280),
        (np.float32(200 / 255), 0, 1, 51200),
        (3 / 255, 0, 1, 768),
        # halfway between two levels rounds up
        (0.5 / 65280, 0, 1, 1),
        (1.5 / 65280, 0, 1, 2),
        (2047.5, 0, 4095, 32640),
    ],
)
def test_reference_quantisation(x, low, high, level):
    assert quantised_level(x, low, high) == level


@pytest.mark.parametrize("dtype", segmenters.DTYPES, ids=lambda dtype: np.dtype(dtype).name)
def test_one_channel_and_a_full_mask_are_the_grey_model(dtype):
    image = np.random.default_rng(4).integers(0, 256, (6, 7)).astype(dtype) * dtype(3)
    grey = reference_labels_and_means(image, 16, SegmentOptions(levels=1024))
    for mask in (None, np.ones(image.shape, bool)):
        labels, means = reference_segment_call(image[..., None], 16, SegmentOptions(levels=1024), -1, mask)
        assert_same_arrays("labels", labels, grey[0])
        assert_same_arrays("means", means[..., 0], grey[1])


# --- the function against the model ------------------------------------------------------------


@pytest.mark.parametrize("dtype", segmenters.DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@given(data=st.data())
def test_colour_matches_reference(dtype, data):
    """1 to 4 channels on any axis, a mask now and then, Q solved onto one merge decision and nudged."""
    dims = data.draw(st.sampled_from([2, 3]), label="dims")
    channels = data.draw(st.integers(1, 4), label="channels")
    pixels = data.draw(channel_images(dims, dtype, channels), label="pixels")
    options = data.draw(segment_options(dtype, pixels.size // channels), label="options")
    mask = data.draw(st.one_of(st.none(), masks(pixels.shape[:-1])), label="mask")
    Q = data.draw(ordinary_q, label="Q")
    if data.draw(st.booleans(), label="borderline"):
        Q = draw_borderline_channel_q(data, pixels, Q, options, mask)
    axis = draw_channel_axis(data, pixels.ndim)
    check_against_model(np.moveaxis(pixels, -1, axis), Q, options, axis, mask)


@pytest.mark.parametrize("dtype", segmenters.DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@given(data=st.data())
def test_grey_mask_matches_reference(dtype, data):
    dims = data.draw(st.sampled_from([2, 3]), label="dims")
    image = data.draw(channel_images(dims, dtype, 1), label="image")[..., 0]
    options = data.draw(segment_options(dtype, image.size), label="options")
    mask = data.draw(masks(image.shape), label="mask")
    Q = data.draw(ordinary_q, label="Q")
    if data.draw(st.booleans(), label="borderline"):
        Q = draw_borderline_channel_q(data, image[..., None], Q, options, mask)
    check_against_model(image, Q, options, None, mask)


@given(data=st.data())
def test_floats_match_reference(data):
    """Grey or colour float images, with a mask (NaN outside it) now and then."""
    dims = data.draw(st.sampled_from([2, 3]), label="dims")
    channels = data.draw(st.sampled_from([1, 1, 2, 3]), label="channels")
    values, data_range = data.draw(float_images(dims, channels), label="values")
    mask = data.draw(st.one_of(st.none(), masks(values.shape[:-1])), label="mask")
    if mask is not None:
        values = np.where(mask[..., None], values, values.dtype.type(np.nan))
    options = SegmentOptions(
        statistical_levels=data.draw(st.one_of(st.none(), st.integers(2, 65536)), label="statistical_levels"),
        min_size=data.draw(st.integers(1, 4), label="min_size"),
    )
    Q = data.draw(ordinary_q, label="Q")
    if data.draw(st.booleans(), label="borderline"):
        _, pixels, float_options = segmented_input(values, options, -1, mask, data_range)
        Q = draw_borderline_channel_q(data, pixels, Q, float_options, mask)
    if channels == 1 and data.draw(st.booleans(), label="grey"):
        check_against_model(values[..., 0], Q, options, None, mask, data_range)
    else:
        axis = draw_channel_axis(data, values.ndim)
        check_against_model(np.moveaxis(values, -1, axis), Q, options, axis, mask, data_range)
