"""zub_srm_dask.segment takes zub_srm.segment's float values (data_range), order_sigma and
masks: one chunk is the whole-array call and its reference, several chunks quantise over one
range and leave the pixels outside a mask at 0 (the faces' keys with order_sigma:
test_chunked_order_keys)."""

import numpy as np
import pytest
from srm_reference import DEFAULT_OPTIONS, SegmentOptions, reference_segment_call, segmented_input

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def noisy_ramp(shape, seed=0):
    """Values in [0, 1): a ramp along the last axis, a step along the first, and noise."""
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0.0, 0.5, shape[-1]).reshape((1,) * (len(shape) - 1) + (-1,))
    step = 0.3 * (np.arange(shape[0]) >= shape[0] // 2).reshape((-1,) + (1,) * (len(shape) - 1))
    return np.clip(ramp + step + rng.normal(0, 0.05, shape), 0.0, 0.999)


def disc(shape):
    """A mask: the ball inscribed in the array, and a hole at the corner of the first axis."""
    grid = np.indices(shape)
    centre = [(n - 1) / 2 for n in shape]
    inside = sum(((g - c) / (n / 2)) ** 2 for g, c, n in zip(grid, centre, shape)) < 1.0
    inside[(0,) * len(shape)] = True  # a pixel alone
    return inside


def image_of(shape, kind, seed=0):
    values = noisy_ramp(shape, seed)
    if kind == "float32":
        return values.astype(np.float32)
    if kind == "float64 scaled":  # a range other than the default
        return values * 4000.0 - 1000.0
    return np.rint(values * np.iinfo(kind).max).astype(kind)


ONE_CHUNK_CASES = [
    # shape, image kind, keywords ("mask": True for disc(shape))
    ((12, 14), "float32", {}),
    ((12, 14), "float64 scaled", {"data_range": (-1000.0, 3000.0)}),
    ((12, 14), "float32", {"statistical_levels": 1024, "min_size": 5}),
    ((4, 5, 6), "float64 scaled", {"data_range": (-1000.0, 3000.0), "Q": 8.0}),
    ((12, 14), np.uint8, {"order_sigma": 1.5}),
    ((12, 14), np.uint8, {"order_sigma": 0}),
    ((12, 14), np.uint16, {"order_sigma": 0.8, "min_size": 4}),
    ((4, 5, 6), np.uint32, {"order_sigma": 1.0}),
    ((12, 14), "float32", {"order_sigma": 2.0}),
    ((12, 14), np.uint8, {"mask": True}),
    ((12, 14), np.uint16, {"mask": True, "min_size": 4, "order_sigma": 1.0}),
    ((4, 5, 6), "float64 scaled", {"mask": True, "data_range": (-1000.0, 3000.0)}),
]


@pytest.mark.parametrize("shape, kind, keywords", ONE_CHUNK_CASES)
def test_one_chunk_is_segment_and_the_reference(shape, kind, keywords):
    image = image_of(shape, kind)
    mask = disc(shape) if keywords.get("mask") else None
    if mask is not None:
        image[~mask] = np.nan if image.dtype.kind == "f" else 3  # outside: not read
        keywords = {**keywords, "mask": mask}
    labels = zub_srm_dask.segment(da.from_array(image, chunks=-1), **keywords).compute(scheduler="sync")
    np.testing.assert_array_equal(labels, zub_srm.segment(image, **keywords))
    options = {name: keywords[name] for name in ("statistical_levels", "min_size") if name in keywords}
    sigma = keywords.get("order_sigma")
    options["order_sigma"] = sigma if sigma else None
    expected, _ = reference_segment_call(
        image,
        keywords.get("Q", 32.0),
        SegmentOptions(**options),
        mask=mask,
        data_range=keywords.get("data_range", (0.0, 1.0)),
    )
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize(
    "shape, chunks, keywords",
    [
        ((40, 46), (17, 20), {}),
        ((40, 46), (20, 23), {"data_range": (-0.5, 1.5), "min_size": 6, "halo": 4}),
        ((10, 12, 14), (5, 6, 7), {"halo": 0}),
    ],
)
def test_chunks_are_quantised_over_one_range(shape, chunks, keywords):
    """The chunked labels of the floats are those of their 16-bit levels: every chunk took
    the whole array's quantisation, not one of its own values."""
    image = image_of(shape, "float32", seed=2)
    _, levels, _ = segmented_input(image, DEFAULT_OPTIONS, data_range=keywords.get("data_range", (0.0, 1.0)))
    levels = levels[..., 0]
    integer_keywords = {name: value for name, value in keywords.items() if name != "data_range"}
    floats = zub_srm_dask.segment(da.from_array(image, chunks=chunks), **keywords)
    quantised = zub_srm_dask.segment(
        da.from_array(levels, chunks=chunks), levels=65536, statistical_levels=256, **integer_keywords
    )
    np.testing.assert_array_equal(floats.compute(scheduler="sync"), quantised.compute(scheduler="sync"))


@pytest.mark.parametrize("shape, chunks", [((60, 64), (30, 32)), ((16, 18, 20), (8, 9, 10))])
def test_smoothed_order_chunked_labels_are_consecutive_and_deterministic(shape, chunks):
    image = image_of(shape, np.uint16, seed=5)
    array = da.from_array(image, chunks=chunks)
    first = zub_srm_dask.segment(array, order_sigma=1.5, min_size=3).compute(scheduler="sync")
    again = zub_srm_dask.segment(array, order_sigma=1.5, min_size=3).compute(scheduler="threads")
    np.testing.assert_array_equal(first, again)
    assert np.array_equal(np.unique(first), np.arange(1, first.max() + 1))


def with_value(value, at=(30, 40)):
    image = image_of((48, 60), "float32", seed=1)
    image[at] = value
    return image


@pytest.mark.parametrize(
    "image, message",
    [
        (with_value(np.nan), "holds NaN; chunked segmentation takes finite values"),
        (with_value(-np.inf), "holds infinite values; chunked segmentation takes finite values"),
        (with_value(1.25), r"holds values from \S+ to 1\.25, outside data_range \(0\.0, 1\.0\): pass data_range"),
    ],
)
def test_values_the_quantisation_refuses_are_refused(image, message):
    # A NumPy array: before anything is planned.
    with pytest.raises(ValueError, match="^array " + message):
        zub_srm_dask.segment(image)
    # A Dask array: by the task of a chunk whose block holds the value, naming it.
    labels = zub_srm_dask.segment(da.from_array(image, chunks=(24, 30)), halo=2)
    with pytest.raises(ValueError, match=r"^chunk \(1, 1\): the block \(the chunk and its halo\) " + message):
        labels.compute(scheduler="sync")


@pytest.mark.parametrize(
    "chunks, keywords, message",
    [
        ((24, 30), {"order_sigma": 2.0, "halo": 6}, r"keys that read 7 pixels each way: give a halo of at least 7"),
        ((24, 30), {"order_sigma": 1.0, "halo": 0, "face_rule": "test"}, r"give a halo of at least 4"),
        ((48, 6), {"order_sigma": 2.0}, r"give chunks of at least 7 pixels along axis 1, not 6"),
        ((24, 30), {"mask": np.ones((48, 61), bool)}, r"^mask has shape \(48, 61\); it must have the array's shape"),
    ],
)
def test_options_the_chunks_cannot_honour_are_refused(chunks, keywords, message):
    image = image_of((48, 60), np.uint8)
    with pytest.raises(ValueError, match=message):
        zub_srm_dask.segment(da.from_array(image, chunks=chunks), **keywords)


def test_one_chunk_takes_any_halo_with_order_sigma():
    image = image_of((20, 22), np.uint8, seed=6)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=-1), order_sigma=3.0, halo=0)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), zub_srm.segment(image, order_sigma=3.0))


@pytest.mark.parametrize(
    "shape, chunks, mask_chunks, kind, keywords",
    [
        ((40, 46), (17, 20), (40, 46), np.uint8, {}),
        ((40, 46), (20, 23), (13, 9), "float32", {"min_size": 6}),
        ((12, 14, 16), (6, 7, 8), (6, 7, 8), np.uint16, {"order_sigma": 1.0, "halo": 4}),
        ((12, 14, 16), (6, 7, 8), (12, 7, 5), np.uint8, {"halo": 0}),
    ],
)
def test_masked_chunks_leave_the_outside_at_zero(shape, chunks, mask_chunks, kind, keywords):
    image = image_of(shape, kind, seed=7)
    mask = disc(shape)
    image[~mask] = np.nan if image.dtype.kind == "f" else 0  # never read
    masked = zub_srm_dask.segment(
        da.from_array(image, chunks=chunks), mask=da.from_array(mask.astype(np.uint8), chunks=mask_chunks), **keywords
    )
    labels = masked.compute(scheduler="sync")
    np.testing.assert_array_equal(labels == 0, ~mask)
    np.testing.assert_array_equal(np.unique(labels), np.arange(0, labels.max() + 1))
    assert labels[(0,) * len(shape)] not in labels[mask & (np.indices(shape).sum(axis=0) > 1)]  # the pixel alone
    # With a mask of every pixel: the labels without a mask.
    every = zub_srm_dask.segment(da.from_array(np.nan_to_num(image), chunks=chunks), mask=np.ones(shape), **keywords)
    plain = zub_srm_dask.segment(da.from_array(np.nan_to_num(image), chunks=chunks), **keywords)
    np.testing.assert_array_equal(every.compute(scheduler="sync"), plain.compute(scheduler="sync"))


def test_values_outside_the_mask_are_not_checked():
    image = image_of((30, 32), "float32", seed=8)
    mask = disc(image.shape)
    image[~mask] = np.inf
    labels = zub_srm_dask.segment(image, mask=mask, order_sigma=1.0)  # a NumPy array: checked up front
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), zub_srm.segment(image, mask=mask, order_sigma=1.0))


def test_a_mask_of_no_pixels_gives_no_regions():
    image = image_of((20, 22), np.uint8)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=(10, 11)), mask=np.zeros((20, 22), bool), min_size=3)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), np.zeros((20, 22), np.int32))


def test_masks_are_refused_as_segment_refuses_them():
    image = image_of((6, 7), np.uint8)
    with pytest.raises(TypeError, match="^mask must be an array of bool or numbers") as expected:
        zub_srm.segment(image, mask=np.full((6, 7), "x"))
    with pytest.raises(TypeError) as chunked:
        zub_srm_dask.segment(da.from_array(image), mask=np.full((6, 7), "x"))
    assert str(chunked.value) == str(expected.value)
