"""Q="auto" on zub_srm_dask.segment: one Q, and one minimum size, for the whole array, from
every window's statistics of noise and slope reduced by the whole-array rule, so that they are
zub_srm.segment's whatever the chunking (where a median of each chunk's own Q missed by
tenfold on a gradient)."""

import warnings

import numpy as np
import pytest
from test_chunked_options import disc

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


def scene(shape, kind, seed=0):
    """A gentle ramp along every axis (the slope that lowers Q), two bright balls and noise."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).astype(float)
    values = 0.2 + 0.3 * sum(g / n for g, n in zip(grid, shape)) / len(shape)
    for centre in (0.3, 0.7):
        ball = sum(((g - centre * n) / (0.15 * n)) ** 2 for g, n in zip(grid, shape)) < 1.0
        values = values + 0.3 * ball
    values = np.clip(values + rng.normal(0, 0.02, shape), 0.0, 1.0)
    if kind == "float32":
        return values.astype(np.float32)
    return np.rint(values * np.iinfo(kind).max).astype(kind)


CASES = [
    # chunks that cut the slope's tiles (32 pixels in 2-D, 16 in 3-D), of several sizes
    ((300, 260), (77, 100), np.uint8, {}),
    ((300, 260), (300, 9), np.uint8, {"min_size": 5}),
    ((256, 256), (64, 128), "float32", {}),
    ((300, 260), (90, 64), np.uint16, {"mask": True}),
    ((40, 44, 36), (17, 20, 36), np.uint8, {}),
    ((40, 44, 36), (16, 11, 16), np.uint16, {"mask": True, "statistical_levels": 32}),
]


@pytest.mark.parametrize("shape, chunks, kind, keywords", CASES)
def test_the_chunked_q_and_minimum_size_are_the_whole_arrays(shape, chunks, kind, keywords):
    image = scene(shape, kind)
    if keywords.get("mask"):
        keywords = {**keywords, "mask": disc(shape)}
    expected, q = zub_srm.segment(image, "auto", return_q=True, **keywords)
    # One chunk: the whole-array call, its labels too (every region touches no chunk face, so
    # the chunk's size walk reads contrast as the whole call's does).
    whole = zub_srm_dask.prepare(da.from_array(image, chunks=-1), "auto", **keywords)
    assert whole.options.Q == q
    np.testing.assert_array_equal(whole.labels().compute(scheduler="sync"), expected)
    # Many chunks, read from a store or computed by Dask: the same options for every chunk.
    for array in (da.from_array(image, chunks=chunks), da.from_array(image, chunks=chunks) + 0):
        labels, chunked_q = zub_srm_dask.segment(array, "auto", return_q=True, **keywords)
        assert chunked_q == q
        assert zub_srm_dask.prepare(array, "auto", **keywords).options == whole.options
    assert labels.compute(scheduler="threads").max() > 0


@pytest.mark.parametrize("wrap", [np.asarray, lambda image: da.from_array(image, chunks=(10, 7))])
def test_a_flat_array_warns_of_the_noise_floor_as_segment_does(wrap):
    image = np.full((30, 20), 9, np.uint8)
    with pytest.warns(UserWarning) as whole:
        _, q = zub_srm.segment(image, "auto", return_q=True)
    with pytest.warns(UserWarning) as chunked:
        _, chunked_q = zub_srm_dask.segment(wrap(image), "auto", return_q=True)
    assert chunked_q == q
    assert [str(w.message) for w in chunked] == [str(w.message) for w in whole]


def test_a_value_the_quantisation_refuses_is_named_before_planning():
    image = scene((64, 64), "float32")
    image[40, 50] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"^the pixels at \(slice\(32, 64.*holds NaN"):
            zub_srm_dask.segment(da.from_array(image, chunks=32), "auto")


def test_return_q_gives_the_q_given():
    image = scene((20, 24), np.uint8)
    labels, q = zub_srm_dask.segment(da.from_array(image, chunks=10), 48, return_q=True)
    assert q == 48.0 and labels.shape == image.shape
    with pytest.raises(TypeError, match="return_q must be True or False"):
        zub_srm_dask.segment(image, return_q=1)
