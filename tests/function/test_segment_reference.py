"""zub_srm.segment against the slow Python model in srm_reference.

The first group pins the model's level counts, minimum region size and label
numbering to hand-computed cases; the rest draws small images, options and
scale parameters (some within an ulp of a merge decision) and requires the
function to reproduce the model's labels and means bit for bit.
"""

import math
import warnings

import numpy as np
import pytest
import segmenters
from hypothesis import given
from hypothesis import strategies as st
from srm_reference import (
    ReferenceSRM,
    SegmentOptions,
    likely_bit_depth,
    reference_labels_and_means,
    reference_segment,
)
from srm_strategies import draw_borderline_q, images, ordinary_q, segment_options

import zub_srm

# zub_srm.segment turns a 3-D array whose last axis has 3 or 4 entries away as a colour
# image; the volumes drawn here skip those widths and reach past them instead
COLOUR_CHANNELS = (3, 4)
VOLUME_WIDTHS = [0, 1, 2, 5]


def segment_images(dims, dtype, top=None):
    """Images for zub_srm.segment: any of images() but the shapes it refuses as colour."""
    return images(dims, dtype, top, last_extents=VOLUME_WIDTHS if dims == 3 else None)


def run_segment(image, Q, options):
    """zub_srm.segment with the options as keywords; also checks the labels-only form agrees, and
    that the calls warn of a narrow bit depth exactly when levels is left out of such an image."""
    keywords = options.as_keywords()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels, means = zub_srm.segment(image, Q, return_means=True, **keywords)
        labels_only = zub_srm.segment(image, Q, **keywords)
    np.testing.assert_array_equal(labels_only, labels)
    depth = likely_bit_depth(image) if options.levels is None else None
    expected = [] if depth is None else [(UserWarning, True)] * 2  # once per call
    assert [(w.category, f"likely {depth}-bit data" in str(w.message)) for w in caught] == expected
    return labels, means


def assert_same_arrays(what, out, expected, **case):
    """Equal dtype, shape and values; the message, with the case's inputs, is formed only on failure."""
    same = out.dtype == expected.dtype and out.shape == expected.shape and np.array_equal(out, expected)
    assert same, "\n".join(
        [
            f"{what} differ",
            *(f"{name}={value!r}" for name, value in case.items()),
            f"got {out!r}",
            f"expected {expected!r}",
        ]
    )


def assert_labelling_contract(labels, min_size):
    """Labels 1..k by first pixel in C order; every region of min_size unless the image is smaller."""
    flat = labels.ravel()
    if flat.size == 0:
        return
    values, first_pixels = np.unique(flat, return_index=True)
    assert values.tolist() == list(range(1, len(values) + 1))
    assert first_pixels.tolist() == sorted(first_pixels.tolist())
    sizes = np.bincount(flat)[1:]
    if flat.size >= min_size:
        assert sizes.min() >= min_size
    else:
        assert len(sizes) == 1


# --- the model on hand-computed cases ------------------------------------------

MODEL_CASES = {
    # levels 128 with Q = 32: rangeFactor 128**2 / 64 = 256, a quarter of the 8-bit one, so the
    # bound of {0, 1} against pixel 2 drops from about 1071.4 to 267.85: 16**2 merges, 17**2 does not
    "levels 128, 0 0 30": (np.uint8, [[0, 0, 30]], SegmentOptions(levels=128), [[1, 1, 2]], [[0, 0, 30]]),
    "levels 128, 0 0 16": (np.uint8, [[0, 0, 16]], SegmentOptions(levels=128), [[1, 1, 1]], [[5, 5, 5]]),
    "levels 128, 0 0 17": (np.uint8, [[0, 0, 17]], SegmentOptions(levels=128), [[1, 1, 2]], [[0, 0, 17]]),
    # 16-bit pixels: the type's 65536 levels accept 2000**2 against about 7.0e7; 256 levels refuse it
    "u16, 0 0 2000": (np.uint16, [[0, 0, 2000]], SegmentOptions(), [[1, 1, 1]], [[666, 666, 666]]),
    "u16 levels 256, 0 0 2000": (np.uint16, [[0, 0, 2000]], SegmentOptions(levels=256), [[1, 1, 2]], [[0, 0, 2000]]),
    # eight zeros, then 34 (n = 9, logDelta 2 ln 54): the region of 8 pixels enters with the size
    # factor min(g_cap, 8); g_cap 256 gives a bound of about 1215.0 > 34**2 = 1156, g_cap 2 about
    # 1046.3, which refuses 34 and still accepts 32 (1024)
    "8 zeros + 34": (np.uint8, [[0] * 8 + [34]], SegmentOptions(), [[1] * 9], [[3] * 9]),
    "8 zeros + 34, g_cap 2": (
        np.uint8,
        [[0] * 8 + [34]],
        SegmentOptions(statistical_levels=2),
        [[1] * 8 + [2]],
        [[0] * 8 + [34]],
    ),
    "8 zeros + 32, g_cap 2": (np.uint8, [[0] * 8 + [32]], SegmentOptions(statistical_levels=2), [[1] * 9], [[3] * 9]),
    # a speck of 100 between a region of zeros and one of 200s, too far from both for the test;
    # min_size 2 joins it to the region across its first pair in visiting order: both of its
    # differences are 100, and pair code 3 (pixels 1 and 4) comes before code 8 (pixels 4 and 5)
    "speck 100": (
        np.uint8,
        [[0, 0, 0], [0, 100, 200], [200, 200, 200]],
        SegmentOptions(),
        [[1, 1, 1], [1, 2, 3], [3, 3, 3]],
        [[0, 0, 0], [0, 100, 200], [200, 200, 200]],
    ),
    "speck 100, min_size 2": (
        np.uint8,
        [[0, 0, 0], [0, 100, 200], [200, 200, 200]],
        SegmentOptions(min_size=2),
        [[1, 1, 1], [1, 1, 2], [2, 2, 2]],
        [[20, 20, 20], [20, 20, 200], [200, 200, 200]],
    ),
    # a speck of 150 is 50 from the 200s: it joins them, the region keeps root 4, mean 950 / 5
    "speck 150, min_size 2": (
        np.uint8,
        [[0, 0, 0], [0, 150, 200], [200, 200, 200]],
        SegmentOptions(min_size=2),
        [[1, 1, 1], [1, 2, 2], [2, 2, 2]],
        [[0, 0, 0], [0, 190, 190], [190, 190, 190]],
    ),
    # the pair 100-120 merges in the pass (mean 110, size 2); with min_size 3 that region joins
    # the zeros across the pixel difference 100, visited before 135 towards the 255s
    # (its mean is nearer the 255s by neither measure: 110 against 145): mean 220 / 6
    "pair of 2, min_size 3": (
        np.uint8,
        [[0, 0, 0, 0, 100, 120, 255, 255, 255, 255]],
        SegmentOptions(min_size=3),
        [[1] * 6 + [2] * 4],
        [[36] * 6 + [255] * 4],
    ),
    # fewer pixels than min_size: every pair merges, one region of mean 127.5
    "image below min_size": (np.uint8, [[0, 255]], SegmentOptions(min_size=3), [[1, 1]], [[127, 127]]),
    # labels follow the roots (pixels 0, 4, 5), not the order within a row nor the means:
    # in the last row the 200s (label 2) and the 90s (label 3) stand before the 5s (label 1)
    "interleaved rows": (
        np.uint8,
        [[5, 5, 5, 5], [200, 90, 90, 5], [200, 200, 90, 5]],
        SegmentOptions(),
        [[1, 1, 1, 1], [2, 3, 3, 1], [2, 2, 3, 1]],
        [[5, 5, 5, 5], [200, 90, 90, 5], [200, 200, 90, 5]],
    ),
    # 3-D: roots 0 (the 5s, reaching slice 1 at pixel 5), 3 (the 200s) and 4 (the lone 90)
    "interleaved slices": (
        np.uint8,
        [[[5, 5], [5, 200]], [[90, 5], [200, 200]]],
        SegmentOptions(),
        [[[1, 1], [1, 2]], [[3, 1], [2, 2]]],
        [[[5, 5], [5, 200]], [[90, 5], [200, 200]]],
    ),
    "empty": (np.uint16, np.zeros((0, 4)), SegmentOptions(min_size=5), np.zeros((0, 4)), np.zeros((0, 4))),
}


@pytest.mark.parametrize(
    "dtype, pixels, options, expected_labels, expected_means", MODEL_CASES.values(), ids=MODEL_CASES
)
def test_reference_segment_options(dtype, pixels, options, expected_labels, expected_means):
    labels, means = reference_labels_and_means(np.array(pixels, dtype=dtype), 32, options)
    assert_same_arrays("labels", labels, np.array(expected_labels, dtype=np.int32))
    assert_same_arrays("means", means, np.array(expected_means, dtype=dtype))


@pytest.mark.parametrize(
    "dtype, options, range_factor, size_term_of_300",
    [
        # statistical_levels caps the size factor but leaves rangeFactor alone
        (np.uint8, SegmentOptions(), 1024.0, (math.log(301) * 256 + 2 * math.log(1800)) / 300),
        (np.uint8, SegmentOptions(statistical_levels=2), 1024.0, (math.log(301) * 2 + 2 * math.log(1800)) / 300),
        (np.uint16, SegmentOptions(levels=4096), 262144.0, (math.log(301) * 300 + 2 * math.log(1800)) / 300),
        # (2**32 - 1)**2 rounds in double to 2**64 - 2**33
        (
            np.uint32,
            SegmentOptions(levels=2**32 - 1),
            2.0**58 - 2.0**27,
            (math.log(301) * 300 + 2 * math.log(1800)) / 300,
        ),
    ],
)
def test_reference_constants_follow_levels(dtype, options, range_factor, size_term_of_300):
    srm = ReferenceSRM(np.zeros((1, 300), dtype=dtype), 32, options)
    assert srm.range_factor == range_factor
    assert srm.size_term(300) == pytest.approx(size_term_of_300, rel=1e-6)


# --- the function against the model ------------------------------------------------


def draw_view(data, image):
    """The image as given, transposed or reversed along its last axis: any layout is accepted."""
    views = {"contiguous": image, "reversed": image[..., ::-1]}
    if image.ndim == 2 or image.shape[0] not in COLOUR_CHANNELS:
        views["transposed"] = image.T
    return views[data.draw(st.sampled_from(sorted(views)), label="layout")]


@pytest.mark.parametrize("dtype", segmenters.DTYPES, ids=lambda dtype: np.dtype(dtype).name)
@given(data=st.data())
def test_segment_matches_reference(dtype, data):
    """Random options; Q drawn freely or solved onto one merge decision of the run and nudged.

    The same image and Q with every option left out must give the class's get_result().
    """
    dims = data.draw(st.sampled_from([2, 3]), label="dims")
    image = draw_view(data, data.draw(segment_images(dims, dtype), label="image"))
    options = data.draw(segment_options(dtype, image.size), label="options")
    Q = data.draw(ordinary_q, label="Q")
    if data.draw(st.booleans(), label="borderline"):
        Q = draw_borderline_q(data, image, Q, options)
    expected_labels, expected_means = reference_labels_and_means(image, Q, options)
    assert_labelling_contract(expected_labels, options.min_size)
    labels, means = run_segment(image, Q, options)
    assert_same_arrays("labels", labels, expected_labels, Q=Q, options=options, image=image)
    assert_same_arrays("means", means, expected_means, Q=Q, options=options, image=image)
    # With every option left out, the class's running means are the model's.
    assert_same_arrays("class means", segmenters.segment(image, Q), reference_segment(image, Q), Q=Q, image=image)


@given(data=st.data())
def test_segment_matches_reference_on_12_bit_images(data):
    """uint16 pixels below 4096 with levels=4096, as a 12-bit camera delivers them."""
    dims = data.draw(st.sampled_from([2, 3]), label="dims")
    image = data.draw(segment_images(dims, np.uint16, top=4095), label="image")
    options = SegmentOptions(levels=4096, min_size=data.draw(st.integers(1, 3), label="min_size"))
    Q = draw_borderline_q(data, image, data.draw(ordinary_q, label="base Q"), options)
    expected_labels, expected_means = reference_labels_and_means(image, Q, options)
    labels, means = run_segment(image, Q, options)
    assert_same_arrays("labels", labels, expected_labels, Q=Q, options=options, image=image)
    assert_same_arrays("means", means, expected_means, Q=Q, options=options, image=image)


NARROWER_TYPES = [(np.uint16, np.uint8), (np.uint32, np.uint8), (np.uint32, np.uint16)]


@given(data=st.data())
def test_segment_with_levels_of_a_narrower_type_equals_its_class(data):
    """Narrow-range pixels in a wide type, with levels=2**bits of the narrow one: the narrow image's result."""
    wide, narrow = data.draw(st.sampled_from(NARROWER_TYPES), label="types")
    narrow_image = data.draw(segment_images(data.draw(st.sampled_from([2, 3]), label="dims"), narrow), label="image")
    Q = data.draw(ordinary_q, label="Q")
    levels = 2 ** (8 * np.dtype(narrow).itemsize)
    labels, means = zub_srm.segment(narrow_image.astype(wide), Q, levels=levels, return_means=True)
    narrow_labels, narrow_means = zub_srm.segment(narrow_image, Q, levels=None, return_means=True)
    case = {"wide": np.dtype(wide).name, "Q": Q, "image": narrow_image}
    assert_same_arrays("means", means, narrow_means.astype(wide), **case)
    assert_same_arrays("labels", labels, narrow_labels, **case)


@pytest.mark.parametrize(
    "shape, dtype, options",
    [
        ((40, 40), np.uint8, SegmentOptions(levels=200, statistical_levels=16, min_size=6)),
        ((6, 12, 10), np.uint16, SegmentOptions(levels=4096, statistical_levels=50, min_size=4)),
        ((30, 30), np.uint32, SegmentOptions(statistical_levels=300, min_size=20)),
    ],
    ids=["2D-uint8", "3D-uint16", "2D-uint32"],
)
def test_segment_matches_reference_on_larger_images(shape, dtype, options):
    """Regions of hundreds of pixels, past the size-factor cap, beside dozens of specks to absorb."""
    rng = np.random.default_rng(sum(shape))
    top = options.levels or int(np.iinfo(dtype).max)
    # a noisy ramp, its first third replaced by a nearly flat plateau
    image = (np.linspace(0, top // 2, num=shape[-1]) + rng.integers(0, top // 8, size=shape)).astype(dtype)
    plateau = image[..., : shape[-1] // 3]
    plateau[...] = top // 3 + rng.integers(0, 3, size=plateau.shape)
    Q = 256.0
    expected_labels, expected_means = reference_labels_and_means(image, Q, options)
    assert_labelling_contract(expected_labels, options.min_size)
    labels, means = run_segment(image, Q, options)
    assert_same_arrays("labels", labels, expected_labels, Q=Q, options=options, image=image)
    assert_same_arrays("means", means, expected_means, Q=Q, options=options, image=image)
