"""Colour on zub_srm_dask.segment (channel_axis): every chunk holds all the channels (a split
channel axis is made whole), the chunks' walks and the stitch's face test take every channel
as zub_srm.segment's colour walk does, and one chunk is zub_srm.segment's colour call and the
reference's."""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call
from test_chunked import connected_labels, noisy_steps
from test_chunked_options import disc

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def colour_of(shape, dtype, channels=3, seed=0):
    """Channels of noisy steps, each its own picture, stacked last."""
    return np.stack([noisy_steps(shape, dtype, seed=seed + c) for c in range(channels)], axis=-1)


ONE_CHUNK_CASES = [
    ((14, 17), np.uint8, 3, -1, {}),
    ((14, 17), np.uint16, 2, 0, {"min_size": 4}),
    ((6, 7, 8), np.uint8, 4, 1, {"Q": 64}),
    ((14, 17), "float32", 3, -1, {"mask": True, "order_sigma": 1.0}),
    ((6, 7, 8), np.uint32, 3, 3, {"mask": True, "min_size": 3}),
]


@pytest.mark.parametrize("shape, dtype, channels, axis, keywords", ONE_CHUNK_CASES)
def test_one_chunk_is_segment_and_the_reference(shape, dtype, channels, axis, keywords):
    image = colour_of(shape, np.uint8 if dtype == "float32" else dtype, channels)
    if dtype == "float32":
        image = (image / 255.0).astype(np.float32)
    image = np.moveaxis(image, -1, axis)
    mask = disc(shape) if keywords.get("mask") else None
    keywords = {**keywords, "mask": mask} if mask is not None else keywords
    expected = zub_srm.segment(image, channel_axis=axis, **keywords)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=-1), channel_axis=axis, **keywords)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), expected)
    options = {name: keywords[name] for name in ("min_size", "order_sigma") if name in keywords}
    reference, _ = reference_segment_call(
        image, keywords.get("Q", 32.0), SegmentOptions(**options), channel_axis=axis, mask=mask
    )
    np.testing.assert_array_equal(expected, reference)


@pytest.mark.parametrize(
    "shape, chunks, dtype, keywords",
    [
        ((45, 52), (16, 20), np.uint8, {}),
        ((45, 52), (16, 20), np.uint16, {"halo": 0, "min_size": 10}),
        ((17, 19, 23), (8, 8, 10), np.uint8, {"halo": 3, "face_rule": "either", "min_size": 5}),
        ((17, 19, 23), (10, 7, 8), np.uint32, {"halo": 4, "order_sigma": 1.0}),
    ],
)
def test_equal_channels_are_the_grey_segmentation(shape, chunks, dtype, keywords):
    """Each channel the grey image: every difference, mean and test is the grey one, through
    the chunks' walks, their records and the stitch."""
    grey = noisy_steps(shape, dtype, seed=1)
    colour = np.stack([grey] * 3, axis=-1)
    labels = zub_srm_dask.segment(da.from_array(colour, chunks=chunks + (1,)), channel_axis=-1, **keywords)
    expected = zub_srm_dask.segment(da.from_array(grey, chunks=chunks), **keywords)
    np.testing.assert_array_equal(labels.compute(scheduler="threads"), expected.compute(scheduler="sync"))


@pytest.mark.parametrize(
    "shape, chunks, keywords",
    [
        ((45, 52), (16, 20), {}),
        ((45, 52), (23, 26), {"min_size": 8}),
        ((17, 19, 23), (8, 10, 12), {"halo": 8}),
    ],
)
def test_chunked_colour_agrees_with_the_whole_array_call(shape, chunks, keywords):
    from skimage.metrics import adapted_rand_error

    image = colour_of(shape, np.uint8, seed=5)
    array = da.from_array(image, chunks=chunks + (3,))
    first = zub_srm_dask.segment(array, channel_axis=-1, **keywords).compute(scheduler="threads")
    assert np.array_equal(np.unique(first), np.arange(1, first.max() + 1)) and connected_labels(first)
    if keywords.get("min_size"):
        assert np.bincount(first.ravel())[1:].min() >= keywords["min_size"]
    np.testing.assert_array_equal(
        first, zub_srm_dask.segment(array, channel_axis=-1, keep_first_pass=False, **keywords).compute()
    )
    whole = zub_srm.segment(image, channel_axis=-1, min_size=keywords.get("min_size", 1))
    assert adapted_rand_error(whole, first)[0] < 0.005


def test_automatic_q_of_colour_is_the_whole_arrays():
    image = colour_of((64, 70), np.uint8, seed=2)
    _, q = zub_srm.segment(image, "auto", channel_axis=-1, return_q=True)
    _, chunked = zub_srm_dask.segment(da.from_array(image, chunks=(20, 33, 2)), "auto", channel_axis=-1, return_q=True)
    assert chunked == q


@pytest.mark.parametrize(
    "shape, axis, message",
    [
        ((10, 12, 5), -1, r"channel_axis -1 has 5 channels; segment\(\) takes 1 to 4"),
        ((10, 12), 2, "channel_axis"),
    ],
)
def test_channels_segment_refuses_are_refused(shape, axis, message):
    image = np.zeros(shape, np.uint8)
    with pytest.raises(ValueError) as whole:
        zub_srm.segment(image, channel_axis=axis)
    with pytest.raises(ValueError) as chunked:
        zub_srm_dask.segment(da.from_array(image), channel_axis=axis)
    assert str(chunked.value) == str(whole.value)
