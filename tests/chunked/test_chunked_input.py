"""What zub_srm_dask.segment takes: chunks of extent 0 (skipped, the labels those of the
array without them) and arrays beyond what can be planned (refused before planning). Q="auto"
is tested in test_chunked_automatic_scale.py."""

import re

import numpy as np
import pytest
from cli_support import blobs

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from zub_srm_dask import layout  # noqa: E402


def without_empty(chunks):
    return tuple(tuple(extent for extent in axis if extent) for axis in chunks)


@pytest.mark.parametrize(
    "shape, chunks, keywords",
    [
        ((20, 17), ((10, 0, 10), (17,)), {}),
        ((20, 17), ((0, 10, 0, 0, 10, 0), (0, 5, 0, 12)), {"keep_first_pass": False}),
        ((20, 17), ((0, 7, 13), (9, 8, 0)), {"halo": 0, "min_size": 6}),
        ((9, 10, 11), ((4, 0, 5), (0, 10), (6, 0, 5, 0)), {"halo": 3}),
        ((9, 10, 11), ((9, 0), (5, 5), (0, 11)), {"face_rule": "both", "keep_first_pass": False}),
    ],
)
def test_empty_chunks_are_skipped(shape, chunks, keywords):
    image = blobs(shape, np.uint16, seed=2)
    array = da.from_array(image, chunks=chunks)
    labels = zub_srm_dask.segment(array, Q=64, **keywords)
    assert labels.chunks == array.chunks
    expected = zub_srm_dask.segment(da.from_array(image, chunks=without_empty(chunks)), Q=64, **keywords)
    np.testing.assert_array_equal(labels.compute(scheduler="threads"), expected.compute(scheduler="sync"))
    # The two passes apart, as the OME-Zarr writer runs them.
    planned = zub_srm_dask.prepare(array, Q=64, **{k: v for k, v in keywords.items() if k != "keep_first_pass"})
    again = planned.labels_from(planned.numbering().compute(scheduler="sync"))
    np.testing.assert_array_equal(again.compute(scheduler="sync"), expected.compute(scheduler="sync"))


def test_one_chunk_among_empty_ones_is_segment():
    image = blobs((14, 15, 16), np.uint8, seed=5)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=((0, 14), (15, 0), (0, 16, 0))), min_size=4)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), zub_srm.segment(image, min_size=4))


@pytest.mark.parametrize(
    "shape, chunks, message",
    [
        ((10**5, 10**5), 16, "the array is in 39062500 chunks; a chunked segmentation plans at most 100000"),
        ((10**9, 10**9, 10**9), 10**6, "the array holds about 10^27 pixels; a chunked"),
    ],
)
def test_arrays_beyond_what_can_be_planned_are_refused_before_planning(monkeypatch, shape, chunks, message):
    def no_planning(*args, **kwargs):
        raise AssertionError("planned")

    monkeypatch.setattr(layout.ChunkGrid, "block_plan", no_planning)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        zub_srm_dask.segment(da.zeros(shape, dtype=np.uint8, chunks=chunks))
