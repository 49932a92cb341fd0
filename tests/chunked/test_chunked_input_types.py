"""zub_srm_dask.segment takes the dtypes zub_srm.segment converts (bool, int8, int16, int32,
float16) by its rules, chunk by chunk, and masks of any dtype NumPy reads as truthy per pixel."""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call
from test_chunked_options import disc

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def converted_by_rule(image):
    """zub_srm.segment's rules, written out: bool as 0 and 255, a signed integer shifted by
    2**(bits - 1) onto the unsigned type of its width, float16 as float64."""
    if image.dtype == bool:
        return np.where(image, 255, 0).astype(np.uint8)
    if image.dtype.kind == "i":
        unsigned = np.dtype(f"uint{8 * image.dtype.itemsize}")
        return (image.astype(np.int64) - np.iinfo(image.dtype).min).astype(unsigned)
    return image.astype(np.float64)


def image_of(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    step = (np.arange(shape[-1]) >= shape[-1] // 2).astype(float)
    values = np.clip(0.3 + 0.4 * step + rng.normal(0, 0.08, shape), 0.0, 1.0)
    if np.dtype(dtype) == np.bool_:
        return values > 0.5
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        return np.rint(info.min + values * (float(info.max) - info.min)).astype(dtype)
    return values.astype(dtype)


TYPES = [
    ((14, 17), bool, {}),
    ((14, 17), np.int8, {"min_size": 4}),
    ((6, 7, 8), np.int16, {"Q": 64}),
    ((14, 17), np.int32, {"levels": 2**16}),
    ((14, 17), np.float16, {"mask": True}),
    (">i2", np.dtype(">i2"), {}),  # another byte order
]


@pytest.mark.parametrize("shape, dtype, keywords", TYPES, ids=lambda value: getattr(value, "__name__", None))
def test_converted_dtypes_are_segmented_as_segment_segments_them(shape, dtype, keywords):
    shape = (14, 17) if isinstance(shape, str) else shape
    image = image_of(shape, dtype)
    mask = disc(shape) if keywords.get("mask") else None
    keywords = {**keywords, "mask": mask} if mask is not None else keywords
    expected = zub_srm.segment(image, **keywords)
    for wrap in (np.asarray, lambda values: da.from_array(values, chunks=-1)):
        labels = zub_srm_dask.segment(wrap(image), **keywords).compute(scheduler="sync")
        np.testing.assert_array_equal(labels, expected)
    converted = converted_by_rule(image)
    options = {name: keywords[name] for name in ("min_size", "levels") if name in keywords}
    reference, _ = reference_segment_call(converted, keywords.get("Q", 32.0), SegmentOptions(**options), mask=mask)
    np.testing.assert_array_equal(expected, reference)
    # Many chunks: each converted alone, as the whole converted array's chunks.
    chunks = tuple(max(1, n // 2) for n in shape)
    many = zub_srm_dask.segment(da.from_array(image, chunks=chunks), **keywords)
    again = zub_srm_dask.segment(da.from_array(converted, chunks=chunks), **keywords)
    np.testing.assert_array_equal(many.compute(scheduler="sync"), again.compute(scheduler="sync"))


@pytest.mark.parametrize(
    "dtype, message",
    [
        (np.int64, r"^image has dtype int64; segment\(\) takes .* cast it to int32 first"),
        (np.uint64, r"^image has dtype uint64; segment\(\) takes .* cast it to uint32 first"),
        (np.complex64, r"^image has dtype complex64; segment\(\) takes"),
    ],
)
def test_other_dtypes_are_refused_with_segments_advice(dtype, message):
    with pytest.raises(TypeError, match=message):
        zub_srm_dask.segment(da.zeros((8, 8), dtype=dtype, chunks=4))


@pytest.mark.parametrize(
    "mask",
    [
        lambda inside: inside.astype(np.uint8) * 7,
        lambda inside: np.where(inside, -0.5, 0.0),
        lambda inside: da.from_array(inside.astype(np.int16), chunks=5),
    ],
    ids=["uint8", "float", "dask int16"],
)
def test_a_mask_is_where_it_is_not_zero(mask):
    image = image_of((14, 17), np.uint8)
    inside = disc(image.shape)
    expected = zub_srm.segment(image, mask=inside)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=-1), mask=mask(inside))
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), expected)


def test_a_mask_of_objects_is_refused():
    image = image_of((6, 6), np.uint8)
    with pytest.raises(TypeError, match=r"^mask must be an array of bool or numbers"):
        zub_srm_dask.segment(image, mask=np.ones((6, 6), object))
