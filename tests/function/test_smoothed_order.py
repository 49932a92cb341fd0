"""zub_srm.segment(..., order_sigma=s): the pairs in the order of the smoothed gradient's length.

The fixed-point smoothing and the order it gives are pinned to the model in srm_reference bit
for bit, on grey, colour, masked, float and 3-D images of every pixel type; the merge test
still sees the pixels as they are.
"""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from srm_reference import SegmentOptions, gaussian_taps, reference_segment_call, smoothed_pixels, smoothing_gain
from test_segment_reference import assert_same_arrays

import zub_srm


@pytest.mark.parametrize("sigma", [0.1, 0.5, 1.0, 1.7, 4.0, 32.0])
def test_taps_are_symmetric_integers_summing_to_two_to_the_sixteen(sigma):
    taps = gaussian_taps(sigma)
    assert len(taps) == int(np.ceil(3 * sigma)) + 1
    assert taps[0] + 2 * sum(taps[1:]) == 2**16
    # The centre takes the rounding of the others: only the outer taps are sure to fall.
    assert all(a >= b >= 0 for a, b in zip(taps[1:], taps[2:]))


def test_smoothing_rounds_to_nearest_and_renormalises_at_borders_and_mask():
    # sigma 0.5: r = 2, taps 51550, 6976, 17 (51550 + 2 * (6976 + 17) = 65536).
    assert gaussian_taps(0.5) == [51550, 6976, 17]
    row = [(0,), (10,), (0,)]
    inside = [True, True, True]
    # The middle pixel's window lacks its two outer taps: 515500 / 65502 levels, 2015.2 at gain
    # 256; the first one's holds 0, 10, 0 at weights 51550, 6976, 17: 69760 / 58543.
    assert smoothed_pixels(row, (1, 3), inside, 0.5, 1) == [(1,), (8,), (1,)]
    assert smoothed_pixels(row, (1, 3), inside, 0.5, 256) == [(305,), (2015,), (305,)]
    # Left out, the last pixel reads 0 and adds no weight to its neighbour's window: 515500 * 256
    # / 58526 = 2254.8.
    assert smoothed_pixels(row, (1, 3), [True, True, False], 0.5, 256) == [(305,), (2255,), (0,)]


def noisy_steps(shape, dtype, channels, seed):
    """Blocks of a few levels under noise, in the dtype's range."""
    rng = np.random.default_rng(seed)
    top = {np.uint8: 255, np.uint16: 65535, np.uint32: 2**32 - 1, np.float32: 1.0, np.float64: 1.0}[dtype]
    blocks = rng.integers(0, 4, (2,) * len(shape) + ((channels,) if channels else ()))
    picture = np.kron(blocks, np.ones(tuple(-(-n // 2) for n in shape) + ((1,) if channels else ())))
    picture = picture[tuple(slice(0, n) for n in shape)] / 3.0
    noisy = np.clip(picture + rng.normal(0, 0.12, picture.shape), 0, 1) * top
    return noisy.astype(dtype) if dtype in (np.float32, np.float64) else np.rint(noisy).astype(dtype)


CASES = [
    # shape, dtype, channels, masked, sigma, Q, min_size
    ((9, 11), np.uint8, None, False, 1.0, 64, 1),
    ((9, 11), np.uint8, None, False, 0.7, 16, 4),
    ((10, 8), np.uint16, None, False, 1.5, 256, 1),
    ((8, 9), np.uint32, None, False, 1.0, 512, 3),
    ((9, 10), np.uint8, 3, False, 1.0, 64, 1),
    ((9, 10), np.uint16, 2, True, 2.0, 128, 2),
    ((8, 9), np.uint8, None, True, 1.0, 32, 1),
    ((9, 9), np.float32, None, False, 1.2, 64, 1),
    ((8, 10), np.float64, 3, True, 0.9, 64, 2),
    ((4, 5, 6), np.uint8, None, False, 1.0, 32, 1),
    ((4, 5, 6), np.uint16, 2, True, 0.8, 128, 2),
    ((4, 5, 5), np.uint32, None, False, 1.3, 64, 1),
    # Windows wider than the image, and no mask: every pixel takes the renormalised sums.
    ((7, 9), np.uint8, None, False, 2.5, 64, 1),
    ((5, 6, 4), np.uint16, 3, False, 1.5, 128, 1),
    # Rows longer than a batch of the keys' loop without checks (256), in 2-D and 3-D.
    ((4, 600), np.uint8, None, False, 1.0, 64, 1),
    ((3, 4, 300), np.uint16, None, False, 0.8, 128, 1),
]


@pytest.mark.parametrize("shape, dtype, channels, masked, sigma, Q, min_size", CASES)
@pytest.mark.parametrize("seed", range(3))
def test_smoothed_order_matches_the_model(shape, dtype, channels, masked, sigma, Q, min_size, seed):
    image = noisy_steps(shape, dtype, channels, seed)
    mask = np.random.default_rng(seed + 100).random(shape) > 0.2 if masked else None
    options = SegmentOptions(min_size=min_size, order_sigma=sigma)
    channel_axis = -1 if channels else None
    expected = reference_segment_call(image, Q, options, channel_axis=channel_axis, mask=mask)
    got = zub_srm.segment(image, Q, **options.as_keywords(), return_means=True, channel_axis=channel_axis, mask=mask)
    case = dict(image=image, mask=mask, Q=Q, options=options)
    assert_same_arrays("labels", got[0], expected[0], **case)
    assert_same_arrays("means", got[1], expected[1], **case)


@pytest.mark.parametrize(
    "shape, dtype, channels, sigma",
    [((37, 41), np.uint8, None, 2.0), ((23, 19), np.uint16, 3, 1.5), ((9, 11, 13), np.uint32, None, 1.2)],
)
def test_threads_share_the_smoothing_without_changing_it(shape, dtype, channels, sigma):
    """Row blocks of every pass on threads of their own: the model's labels at any count."""
    image = noisy_steps(shape, dtype, channels, 4)
    options = SegmentOptions(order_sigma=sigma)
    channel_axis = -1 if channels else None
    expected = reference_segment_call(image, 64, options, channel_axis=channel_axis)
    for threads in (1, 3, 8):
        got = zub_srm.segment(image, 64, order_sigma=sigma, channel_axis=channel_axis, threads=threads)
        assert_same_arrays("labels", got, expected[0], image=image, threads=threads)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("masked", [False, True])
def test_sums_at_the_top_of_the_range_match_the_model(dtype, masked):
    """The narrow sums of 8- and 16-bit pixels hold a full window of the largest values."""
    top = np.iinfo(dtype).max
    image = (top - np.random.default_rng(2).integers(0, 3, (12, 13)) * (np.arange(13) % 5 == 0)).astype(dtype)
    mask = np.ones(image.shape, bool) if masked else None
    options = SegmentOptions(order_sigma=2.0)
    expected = reference_segment_call(image, 64, options, mask=mask)
    got = zub_srm.segment(image, 64, order_sigma=2.0, mask=mask)
    assert_same_arrays("labels", got, expected[0], image=image, masked=masked)


@given(
    pixels=st.lists(st.integers(0, 255), min_size=30, max_size=30),
    sigma=st.floats(0.3, 3.0),
    Q=st.sampled_from([4.0, 16.0, 64.0, 256.0]),
)
@settings(max_examples=60, deadline=None)
def test_drawn_grey_images_match_the_model(pixels, sigma, Q):
    image = np.array(pixels, np.uint8).reshape(5, 6)
    options = SegmentOptions(order_sigma=sigma)
    expected = reference_segment_call(image, Q, options)
    got = zub_srm.segment(image, Q, order_sigma=sigma, return_means=True)
    assert_same_arrays("labels", got[0], expected[0], image=image, sigma=sigma, Q=Q)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.uint32])
def test_a_sigma_too_small_to_blur_orders_by_the_pixels_own_gradient(dtype):
    # Its taps are (65536, 0): the smoothed image is the image (times 256 for uint8), and the
    # pairs go by the lengths of its own gradient.
    image = noisy_steps((16, 15), dtype, None, 7)
    gain = smoothing_gain(np.iinfo(dtype).max + 1)
    pixels = [(int(v),) for v in image.ravel()]
    assert smoothed_pixels(pixels, image.shape, [True] * image.size, 0.1, gain) == [(v * gain,) for (v,) in pixels]
    for Q in (8, 64, 1024):
        expected, _ = reference_segment_call(image, Q, SegmentOptions(order_sigma=0.1))
        assert_same_arrays("labels", zub_srm.segment(image, Q, order_sigma=0.1), expected, Q=Q)


def test_the_order_follows_the_smoothed_edge_where_the_raw_one_wanders():
    # Two halves 12 levels apart under noise of 10: in raw order each half grows into the
    # other through the noise; in the smoothed one the cut stays near the step.
    rng = np.random.default_rng(3)
    picture = np.where(np.arange(64) < 32, 100.0, 112.0)[None, :].repeat(64, axis=0)
    image = np.clip(np.rint(picture + rng.normal(0, 10, picture.shape)), 0, 255).astype(np.uint8)

    def misplaced(labels):
        """Pixels on the wrong side of the step, by each side's majority label."""
        left, right = labels[:, :32], labels[:, 32:]
        left_label = np.bincount(left.ravel()).argmax()
        right_label = np.bincount(right.ravel()).argmax()
        assert left_label != right_label
        return int((left != left_label).sum() + (right != right_label).sum())

    raw = zub_srm.segment(image, 256, min_size=64, statistical_levels=16)
    smoothed = zub_srm.segment(image, 256, min_size=64, statistical_levels=16, order_sigma=2.0)
    assert misplaced(smoothed) < misplaced(raw) / 2


@pytest.mark.parametrize(
    "value, error, message",
    [
        (-0.5, ValueError, r"^order_sigma must be None or a number from 0 \(no smoothing\) to 32\.0, not -0\.5$"),
        (-1.0, ValueError, r"not -1\.0$"),
        (32.5, ValueError, r"not 32\.5$"),
        (float("nan"), ValueError, r"not nan$"),
        (True, TypeError, r"not True$"),
        ("1", TypeError, r"not '1'$"),
    ],
)
def test_order_sigma_out_of_range_is_refused(value, error, message):
    with pytest.raises(error, match=message):
        zub_srm.segment(np.zeros((4, 4), np.uint8), order_sigma=value)


def test_order_sigma_none_is_the_default_order():
    image = noisy_steps((20, 20), np.uint8, None, 1)
    assert_same_arrays("labels", zub_srm.segment(image, 32, order_sigma=None), zub_srm.segment(image, 32))


def smooth_bumps(shape, top, seed):
    """Broad bright bumps on a dark floor with little noise, values 0 to `top`: smooth areas
    where whole-level smoothed differences would tie."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).astype(float)
    picture = np.zeros(shape)
    for _ in range(3):
        centre = rng.uniform(0, 1, len(shape)) * np.array(shape)
        distance = sum((axis - c) ** 2 for axis, c in zip(grid, centre))
        picture += rng.uniform(0.3, 0.6) * top * np.exp(-distance / (2 * (0.2 * min(shape)) ** 2))
    noisy = picture + rng.normal(0, 0.01 * top, shape)
    return np.clip(np.rint(noisy), 0, top)


@pytest.mark.parametrize("dtype", [np.uint16, np.uint32])
@pytest.mark.parametrize("shape, sigma", [((40, 44), 2.0), ((9, 12, 13), 1.0)])
def test_a_picture_told_its_levels_orders_as_in_uint8(dtype, shape, sigma):
    """8-bit data stored wider and told levels=256 is ordered on the same fine scale as the
    uint8 picture, not on whole levels that tie across smooth areas."""
    picture = smooth_bumps(shape, 255, 3)
    narrow = picture.astype(np.uint8)
    for Q in (16, 128):
        expected = zub_srm.segment(narrow, Q, order_sigma=sigma)
        got = zub_srm.segment(picture.astype(dtype), Q, levels=256, order_sigma=sigma)
        assert_same_arrays("labels", got, expected, Q=Q, dtype=dtype)


LEVELS_CASES = [
    # shape, dtype, channels, masked, levels, sigma, Q
    ((11, 12), np.uint16, None, False, 256, 1.5, 64),
    ((10, 9), np.uint16, None, True, 1000, 1.0, 32),
    ((9, 10), np.uint16, 3, False, 4096, 1.2, 128),
    ((10, 11), np.uint32, None, False, 4096, 1.0, 64),
    ((4, 6, 5), np.uint32, 2, True, 70000, 0.8, 64),
    ((9, 11), np.uint8, None, False, 64, 1.0, 16),
]


@pytest.mark.parametrize("shape, dtype, channels, masked, levels, sigma, Q", LEVELS_CASES)
def test_declared_levels_scale_the_smoothed_order_as_the_model(shape, dtype, channels, masked, levels, sigma, Q):
    full = shape + ((channels,) if channels else ())
    image = smooth_bumps(full, levels - 1, 4).astype(dtype)
    mask = np.random.default_rng(9).random(shape) > 0.2 if masked else None
    options = SegmentOptions(levels=levels, order_sigma=sigma)
    channel_axis = -1 if channels else None
    expected = reference_segment_call(image, Q, options, channel_axis=channel_axis, mask=mask)
    got = zub_srm.segment(image, Q, **options.as_keywords(), return_means=True, channel_axis=channel_axis, mask=mask)
    case = dict(image=image, mask=mask, Q=Q, options=options)
    assert_same_arrays("labels", got[0], expected[0], **case)
    assert_same_arrays("means", got[1], expected[1], **case)


@pytest.mark.parametrize(
    "dtype, levels, masked",
    [(np.uint8, 128, False), (np.uint16, 256, False), (np.uint16, 256, True), (np.uint32, 4096, False)],
)
def test_a_pixel_at_or_above_the_declared_levels_is_refused_with_a_smoothed_order(dtype, levels, masked):
    image = np.full((6, 7), 3, dtype)
    image[2, 3] = levels  # one level too many, inside the mask
    mask = np.ones(image.shape, bool) if masked else None
    message = rf"^with order_sigma, every pixel must lie below levels \({levels}\): found {levels}$"
    with pytest.raises(ValueError, match=message):
        zub_srm.segment(image, 32, levels=levels, order_sigma=1.0, mask=mask)
    # The pixels' own order scales nothing; outside the mask, the pixel is not read.
    zub_srm.segment(image, 32, levels=levels, mask=mask)
    outside = np.ones(image.shape, bool)
    outside[2, 3] = False
    zub_srm.segment(image, 32, levels=levels, order_sigma=1.0, mask=outside)


def test_a_chunked_run_told_levels_orders_as_the_call_and_refuses_pixels_above_them():
    da = pytest.importorskip("dask.array")
    zub_srm_dask = pytest.importorskip("zub_srm_dask")
    image = smooth_bumps((30, 34), 255, 5).astype(np.uint16)
    keywords = dict(levels=256, order_sigma=1.5, min_size=4)
    chunked = zub_srm_dask.segment(da.from_array(image, chunks=-1), 64.0, **keywords).compute(scheduler="sync")
    assert_same_arrays("labels", chunked, zub_srm.segment(image, 64.0, **keywords), image=image)
    # A pixel above the levels in one chunk of several stops the run, as it stops the call.
    image[3, 30] = 256
    with pytest.raises(ValueError, match=r"^with order_sigma, every pixel must lie below levels \(256\): found 256$"):
        zub_srm_dask.segment(da.from_array(image, chunks=(15, 17)), 64.0, **keywords).compute(scheduler="sync")
