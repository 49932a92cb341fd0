"""Colour, converted and masked arrays read straight from their stores: each block's task reads
its values (every channel) and its mask and makes the chunk's pixels itself, so that a chunk
costs the tasks of a grey one, and the labels are those of the same pixels read through Dask."""

import numpy as np
import pytest
from srm_reference import SegmentOptions, reference_segment_call
from test_chunked_colour import colour_of
from test_chunked_graph import graph_of, in_memory_zarr, stitch_task_count, zarr_array
from test_chunked_options import disc

import zub_srm

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from dask.core import get_dependencies  # noqa: E402

from zub_srm_dask import chunked, layout, numbering_store, stitch_tree  # noqa: E402


def stored(image, chunks):
    return da.from_zarr(zarr_array(image, chunks))


def channels_at(image, axis):
    return np.ascontiguousarray(np.moveaxis(image, -1, axis))


# id: (values, store chunks, Dask chunks or None, channel axis, mask (NumPy) or None, how the
# mask is given, keywords, whether the blocks are read from the stores)
CASES = {
    "2-D, 3 channels last, channel chunks of all": (
        colour_of((45, 52), np.uint8),
        (16, 20, 3),
        None,
        -1,
        None,
        None,
        {},
        True,
    ),
    "2-D, 2 channels first, channel chunks of 1, a halo across two chunks": (
        channels_at(colour_of((45, 52), np.uint16, 2), 0),
        (1, 7, 9),
        None,
        0,
        None,
        None,
        {"halo": 12, "min_size": 4},
        True,
    ),
    "3-D, 4 channels in the middle, channel chunks of 1, segmented twice": (
        channels_at(colour_of((17, 19, 23), np.uint8, 4, seed=3), 1),
        (8, 1, 8, 10),
        None,
        1,
        None,
        None,
        {"halo": 3, "keep_first_pass": False, "face_rule": "either"},
        True,
    ),
    "3-D int16, converted": (
        (colour_of((17, 19, 23), np.uint16, 1)[..., 0].astype(np.int32) - 2**15).astype(np.int16),
        (8, 8, 10),
        None,
        None,
        None,
        None,
        {"halo": 4},
        True,
    ),
    "2-D uint16 under a bool mask from a store": (
        colour_of((45, 52), np.uint16, 1)[..., 0],
        (16, 20),
        None,
        None,
        disc((45, 52)),
        "store",
        {"min_size": 6},
        True,
    ),
    "2-D under a uint8 mask from a store in smaller chunks": (
        colour_of((45, 52), np.uint8, 1)[..., 0],
        (16, 20),
        None,
        None,
        disc((45, 52)),
        "store of numbers",
        {},
        True,
    ),
    "3-D under a NumPy mask": (
        colour_of((17, 19, 23), np.uint8, 1)[..., 0],
        (8, 8, 10),
        None,
        None,
        disc((17, 19, 23)),
        "NumPy",
        {"halo": 3},
        True,
    ),
    "2-D, 3 channels under a mask from a store, order_sigma": (
        colour_of((45, 52), np.uint8),
        (16, 20, 3),
        None,
        -1,
        disc((45, 52)),
        "store",
        {"order_sigma": 1.0},
        True,
    ),
    "2-D float32, 2 channels first under a NumPy mask": (
        channels_at((colour_of((45, 52), np.uint8, 2) / 256.0).astype(np.float32), 0),
        (2, 16, 20),
        None,
        0,
        disc((45, 52)),
        "NumPy",
        {},
        True,
    ),
    "colour rechunked smaller than its store: through Dask": (
        colour_of((45, 52), np.uint8),
        (45, 52, 3),
        (16, 20, 3),
        -1,
        None,
        None,
        {},
        False,
    ),
    # Each block would decompress the mask's larger chunks again: Dask reads each of them once.
    "a mask in a store's larger chunks: through Dask": (
        colour_of((45, 52), np.uint8, 1)[..., 0],
        (16, 20),
        None,
        None,
        disc((45, 52)),
        "store in larger chunks",
        {},
        False,
    ),
    "a mask computed by Dask: through Dask": (
        colour_of((45, 52), np.uint8),
        (16, 20, 3),
        None,
        -1,
        disc((45, 52)),
        "computed",
        {},
        False,
    ),
}


def given_mask(mask, how, chunks):
    if how == "store":
        return stored(mask, chunks)
    if how == "store of numbers":
        return stored(mask.astype(np.uint8) * 7, tuple(-(-size // 2) for size in chunks))
    if how == "store in larger chunks":
        return stored(mask, tuple(2 * size for size in chunks))
    if how == "computed":
        return da.from_array(mask, chunks=chunks) | False
    return mask


@pytest.mark.parametrize(
    "image, store_chunks, chunks, axis, mask, how, keywords, from_store", CASES.values(), ids=CASES.keys()
)
def test_blocks_read_from_the_stores_give_the_labels_read_through_dask(
    image, store_chunks, chunks, axis, mask, how, keywords, from_store
):
    array = stored(image, store_chunks)
    if chunks is not None:
        array = array.rechunk(chunks)
    chunks = array.chunksize
    spatial = chunks if axis is None else chunks[: axis % image.ndim] + chunks[axis % image.ndim + 1 :]
    keywords = {**keywords, "Q": 64, "channel_axis": axis}
    if mask is not None:
        keywords["mask"] = given_mask(mask, how, spatial)
    assert (
        zub_srm_dask.prepare(array, **{k: v for k, v in keywords.items() if k != "keep_first_pass"}).reads.from_store
        == from_store
    )
    through_dask = {**keywords, "mask": mask} if mask is not None else keywords
    expected = zub_srm_dask.segment(da.from_array(image, chunks=chunks), **through_dask).compute(scheduler="sync")
    labels = zub_srm_dask.segment(array, **keywords)
    np.testing.assert_array_equal(labels.compute(scheduler="threads"), expected)


def test_one_chunk_of_colour_under_a_mask_from_stores_is_segment_and_the_reference():
    image = channels_at(colour_of((14, 17), np.uint16, 3), 0)
    mask = disc((14, 17))
    labels = zub_srm_dask.segment(stored(image, image.shape), channel_axis=0, mask=stored(mask, mask.shape), min_size=3)
    expected = zub_srm.segment(image, channel_axis=0, mask=mask, min_size=3)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), expected)
    reference, _ = reference_segment_call(image, 32.0, SegmentOptions(min_size=3), channel_axis=0, mask=mask)
    np.testing.assert_array_equal(expected, reference)


def full_store(shape, chunks, dtype, fill_value):
    return da.from_zarr(zarr.create_array(store={}, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill_value))


def colour_store(shape, chunk, channels, first, whole):
    depth = channels if whole else 1
    if first:
        return in_memory_zarr((channels, *shape), (depth,) + (chunk,) * 3), {"channel_axis": 0}
    return in_memory_zarr((*shape, channels), (chunk,) * 3 + (depth,)), {"channel_axis": 3}


# id: (array, keywords) of a spatial shape in cubic chunks, from stores of which no chunk is written.
KINDS = {
    "3 channels last, chunks of all": lambda shape, chunk: colour_store(shape, chunk, 3, first=False, whole=True),
    "3 channels first, chunks of 1": lambda shape, chunk: colour_store(shape, chunk, 3, first=True, whole=False),
    "2 channels last, chunks of 1": lambda shape, chunk: colour_store(shape, chunk, 2, first=False, whole=False),
    "4 channels first, chunks of all": lambda shape, chunk: colour_store(shape, chunk, 4, first=True, whole=True),
    "int16, converted": lambda shape, chunk: (in_memory_zarr(shape, (chunk,) * 3, np.int16), {}),
    "a mask from a store": lambda shape, chunk: (
        in_memory_zarr(shape, (chunk,) * 3),
        {"mask": full_store(shape, (chunk,) * 3, np.uint8, 1)},
    ),
    "a NumPy mask": lambda shape, chunk: (in_memory_zarr(shape, (chunk,) * 3), {"mask": np.ones(shape, bool)}),
    "colour under a mask from a store": lambda shape, chunk: (
        colour_store(shape, chunk, 3, first=False, whole=False)[0],
        {"channel_axis": -1, "mask": full_store(shape, (chunk,) * 3, bool, True)},
    ),
}


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS.keys())
def test_a_colour_or_masked_chunk_from_stores_costs_a_grey_chunks_tasks(kind, monkeypatch):
    monkeypatch.setattr(chunked, "SUMMARY_TASK_VOXELS", 1)  # a summary task for every chunk, as large ones have
    array, keywords = kind((48, 40, 32), 8)
    stores = 1 + ("mask" in keywords)
    planned = zub_srm_dask.prepare(array, **keywords)
    assert planned.reads.from_store
    count = planned.grid.count
    stitch = stitch_task_count(planned.grid.grid_shape)
    # As grey's: block, summary, faces, numbering and labels per chunk, the stitch's tree, the stores.
    one = graph_of(planned.labels())
    assert len(one) == 5 * count + stitch + stores
    assert max(len(get_dependencies(one, key)) for key in one) <= stitch_tree.SPLITS_PER_AXIS**3 + 1
    gathers = 1 + (-(-count // chunked.GATHER_WIDTH) if count > chunked.GATHER_WIDTH else 0)
    numbering = numbering_store.StoredNumbering("/numbering", ("0" * 64,) * count, tuple(range(count)), count)
    apart = graph_of(planned.numbering("/numbering")), graph_of(planned.labels_from(numbering))
    assert [len(graph) for graph in apart] == [3 * count + stitch + gathers + stores, count + stores]


@pytest.mark.parametrize("kind", ["3 channels first, chunks of 1", "colour under a mask from a store", "a NumPy mask"])
def test_tasks_per_chunk_from_stores_stay_at_most_six_over_both_passes(kind, monkeypatch):
    """16³ chunks, where the stitch's tree costs about a quarter of a task a chunk."""
    monkeypatch.setattr(chunked, "SUMMARY_TASK_VOXELS", 1)
    array, keywords = KINDS[kind]((48, 48, 48), 3)
    planned = zub_srm_dask.prepare(array, **keywords)
    count = planned.grid.count
    numbering = numbering_store.StoredNumbering("/numbering", ("0" * 64,) * count, tuple(range(count)), count)
    one = len(graph_of(planned.labels()))
    apart = len(graph_of(planned.numbering("/numbering"))) + len(graph_of(planned.labels_from(numbering)))
    assert count == 16**3 and planned.reads.from_store
    assert one / count <= 6 and apart / count <= 6


def test_the_channels_chunks_count_for_nothing_against_the_most_chunks_planned(monkeypatch):
    """A colour store in channel chunks of 1 plans its spatial chunks (the channels are read whole)."""
    monkeypatch.setattr(layout, "MAX_CHUNKS", 6 * 5 * 4)
    colour, keywords = KINDS["3 channels first, chunks of 1"]((48, 40, 32), 8)
    assert zub_srm_dask.prepare(colour, **keywords).grid.count == layout.MAX_CHUNKS
    too_many, keywords = KINDS["3 channels first, chunks of 1"]((48, 40, 40), 8)
    with pytest.raises(ValueError, match="^the array is in 150 chunks; a chunked segmentation plans at most 120"):
        zub_srm_dask.prepare(too_many, **keywords)
