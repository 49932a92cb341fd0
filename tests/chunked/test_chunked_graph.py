"""The chunked segmentation's graph: a few tasks per chunk where the array is read straight
from its store, the same labels however the blocks are read, and labels of the narrowest
type that holds the regions found."""

import numpy as np
import pytest

import zub_srm

da = pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from dask.core import get_dependencies  # noqa: E402

from zub_srm_dask import chunked, numbering_store, ome_zarr, stitch_tree, visibility  # noqa: E402


def patches(shape, dtype, seed):
    """Patches of random grey levels, 5 pixels a side, with noise: many regions, and pieces of
    them on every face, so that a misplaced pixel of halo changes the labels."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 6, tuple(-(-extent // 5) for extent in shape)) * 40.0
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 5, axis=axis)
    picture = coarse[tuple(slice(0, extent) for extent in shape)] + rng.normal(0, 8, shape)
    return (np.clip(picture, 0, 255) * (np.iinfo(dtype).max // 255)).astype(dtype)


def zarr_array(image, chunks):
    stored = zarr.create_array(store={}, shape=image.shape, chunks=chunks, dtype=image.dtype)
    stored[...] = image
    return stored


def in_memory_zarr(shape, chunks, dtype=np.uint8, read=da.from_zarr):
    """A zarr array of which no chunk is written: a volume of any size, for building graphs."""
    return read(zarr.create_array(store={}, shape=shape, chunks=chunks, dtype=dtype))


def graph_of(*collections):
    graph = {}
    for collection in collections:
        graph.update(dict(collection.__dask_graph__()))
    return graph


def stitch_task_count(grid_shape):
    """The tasks of the stitch's tree over a grid of chunks: five per inner node (its walk up,
    what it carries up and its size, what it is given, its walk down; the root carries nothing
    up) and the check of each node's input above inner nodes."""
    tree = stitch_tree.StitchTree(grid_shape)
    inner = sum(len(level) for level in tree.levels())
    checks = sum(any(not tree.boxes[child].leaf for child in box.children) for box in tree.boxes)
    return 5 * inner - 2 + checks


@pytest.mark.parametrize("read", [da.from_zarr, visibility.from_zarr], ids=["dask", "checked, as files are read"])
@pytest.mark.parametrize("shape, chunks", [((6 * 8, 5 * 8, 4 * 8), (8, 8, 8)), ((70, 90), (20, 30))])
def test_a_chunk_read_from_its_store_costs_five_tasks_over_both_passes(shape, chunks, read, monkeypatch):
    monkeypatch.setattr(chunked, "SUMMARY_TASK_VOXELS", 1)  # a summary task for every chunk, as large ones have
    array = in_memory_zarr(shape, chunks, read=read)
    count = int(np.prod(array.numblocks))
    # One graph: block, summary, faces, numbering and labels per chunk, the stitch's tree and
    # the store.
    planned = zub_srm_dask.prepare(array)
    stitch = stitch_task_count(planned.grid.grid_shape)
    one = graph_of(zub_srm_dask.segment(array))
    assert len(one) == 5 * count + stitch + 1
    assert max(len(get_dependencies(one, key)) for key in one) <= stitch_tree.SPLITS_PER_AXIS**array.ndim + 1
    # Apart: summary, faces and numbering per chunk, the tree, the numberings gathered (by 64)
    # and the store; then labels per chunk.
    gathers = 1 + (-(-count // chunked.GATHER_WIDTH) if count > chunked.GATHER_WIDTH else 0)
    empty = np.zeros(0, np.int32)
    numbering = [{"offset": 0, "labels": empty, "numbers": empty, "unowned": empty, "region_count": 1}] * count
    apart = graph_of(planned.numbering())
    assert len(apart) == 3 * count + stitch + gathers + 1
    assert max(len(get_dependencies(apart, key)) for key in apart) <= stitch_tree.SPLITS_PER_AXIS**array.ndim + 1
    assert len(graph_of(planned.labels_from(numbering))) == count + 1


def rechunked_store(image, chunks):
    return da.from_zarr(zarr_array(image, (5,) * image.ndim)).rechunk(chunks)


SOURCES = {
    "zarr": lambda image, chunks: da.from_zarr(zarr_array(image, chunks)),
    "zarr through from_array": lambda image, chunks: da.from_array(zarr_array(image, chunks), chunks=chunks),
    "NumPy": lambda image, chunks: da.from_array(image, chunks=chunks),
    "computed": lambda image, chunks: da.from_array(image, chunks=chunks) + 0,
    "locked": lambda image, chunks: da.from_array(zarr_array(image, chunks), chunks=chunks, lock=True),
    "rechunked zarr": lambda image, chunks: rechunked_store(image, chunks),
    "rechunked smaller": lambda image, chunks: da.from_zarr(zarr_array(image, image.shape)).rechunk(chunks),
    "computed from a rechunked store": lambda image, chunks: rechunked_store(image, chunks) + 0,
}


@pytest.mark.parametrize(
    "shape, chunks, keywords",
    [
        ((45, 52), (16, 20), {}),
        ((45, 52), (7, 30), {"halo": 4, "face_rule": "both", "min_size": 6}),
        ((45, 52), (7, 9), {"halo": 12, "min_size": 4}),  # a 2-D halo across two chunks each way
        ((17, 19, 23), (8, 8, 10), {"halo": 3, "keep_first_pass": False}),
        ((17, 19, 23), (10, 7, 8), {"halo": 0}),
    ],
)
def test_labels_are_the_same_however_the_blocks_are_read(shape, chunks, keywords):
    image = patches(shape, np.uint16, seed=4)
    expected = zub_srm_dask.segment(da.from_array(image, chunks=chunks), Q=64, **keywords).compute(scheduler="sync")
    for name, source in SOURCES.items():
        array = source(image, chunks)
        assert zub_srm_dask.prepare(array).reads.from_store == ("zarr" in name), name
        labels = zub_srm_dask.segment(array, Q=64, **keywords)
        np.testing.assert_array_equal(labels.compute(scheduler="threads"), expected, err_msg=name)


def test_a_view_of_a_store_is_read_as_the_view():
    """Only a store cut in chunks is read from the store: a view of it (here reversed) is read
    through Dask, as the view's pixels."""
    image = patches((30, 34), np.uint8, seed=5)
    stored = zarr_array(image, (10, 17))
    view = da.from_zarr(stored)[::-1]
    assert not zub_srm_dask.prepare(view).reads.from_store
    expected = zub_srm_dask.segment(da.from_array(image[::-1].copy(), chunks=(10, 17)), Q=64)
    np.testing.assert_array_equal(zub_srm_dask.segment(view, Q=64).compute(), expected.compute())


def test_one_chunk_from_a_store_is_segment():
    image = patches((12, 14, 16), np.uint8, seed=6)
    labels = zub_srm_dask.segment(da.from_zarr(zarr_array(image, image.shape)), min_size=4)
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), zub_srm.segment(image, min_size=4))


@pytest.mark.parametrize(
    "region_count, dtype",
    [(1, np.int32), (2**31 - 1, np.int32), (2**31, np.uint32), (2**32 - 1, np.uint32), (2**32, np.int64)],
)
def test_labels_from_a_numbering_take_the_narrowest_type_of_its_region_count(region_count, dtype):
    array = da.zeros((2**16, 2**16 + 1), dtype=np.uint8, chunks=2**14)  # int64 by its pixel count
    planned = zub_srm_dask.prepare(array)
    empty = np.zeros(0, np.int32)
    entry = {"offset": 0, "labels": empty, "numbers": empty, "unowned": empty, "region_count": region_count}
    assert planned.labels_from([entry] * planned.grid.count).dtype == dtype
    without_count = {key: value for key, value in entry.items() if key != "region_count"}
    assert planned.labels_from([without_count] * planned.grid.count).dtype == np.int64


def test_no_label_type_holds_more_than_int64_does():
    with pytest.raises(ValueError, match="no label type holds"):
        chunked.label_type(2**63)


def test_a_kept_numbering_keeps_its_region_count(tmp_path):
    image = patches((30, 34), np.uint16, seed=7)
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=(10, 12)), Q=64)
    numbering = planned.numbering().compute(scheduler="sync")
    assert {entry["region_count"] for entry in numbering} == {int(planned.labels().max().compute())}
    folder = tmp_path / numbering_store.NUMBERING_FOLDER  # in a partial folder, as a run keeps it
    folder.mkdir()
    stored = planned.numbering(str(folder)).compute(scheduler="sync")
    ome_zarr._write_numbering(tmp_path, stored)
    read = ome_zarr._read_numbering((tmp_path / ome_zarr.NUMBERING_FILE).read_bytes(), folder)
    assert read == stored and read.region_count == numbering[0]["region_count"]
    labels = planned.labels_from(read)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels.compute(), planned.labels_from(numbering).compute())
