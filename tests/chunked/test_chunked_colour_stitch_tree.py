"""Colour through the stitch's tree: each region carries a sum a channel up the tree, every
node tests every channel, and the numbering is the one-task stitch's exactly."""

import numpy as np
import pytest
from test_chunked_stitch_tree import assert_same_numbering, blobs, noise, one_task_numbering

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from dask.core import get_dependencies  # noqa: E402

from zub_srm_dask import stitch_tree, tasks  # noqa: E402


def colour_blobs(shape, channels, seed=0):
    """Blobs laid out differently in each channel (flipped along another axis): regions alike
    in one channel and apart in another, which only a test of every channel tells apart."""
    return np.stack([np.flip(blobs(shape, seed + c), axis=c % len(shape)) for c in range(channels)], axis=-1)


def mask_without_first_chunk(shape, chunks):
    """Blobs' bright part, and no pixel of the first chunk: a leaf with no regions at all."""
    inside = blobs(shape, 7) > 30000
    inside[tuple(slice(0, side) for side in chunks)] = False
    return inside


GREY = blobs((33, 30, 28), 3)
CASES = {
    "2-D noise, 3 channels, Q 32": (noise((70, 61, 3)), (16, 13, 3), {"channel_axis": -1}),
    "3-D noise, 2 channels, Q 32": (noise((26, 24, 22, 2), 1), (8, 8, 8, 2), {"channel_axis": -1}),
    "2-D noise, 2 channels, no halo": (noise((64, 60, 2), 5), (16, 15, 2), {"channel_axis": -1, "halo": 0}),
    "3-D noise, 4 channels, min size 7": (noise((20, 22, 18, 4), 2), (7, 8, 6, 4), {"channel_axis": -1, "min_size": 7}),
    "3-D blobs, 4 channels first, uneven chunks": (
        np.moveaxis(colour_blobs((36, 31, 27), 4), -1, 0),
        (4, 13, 8, 27),
        {"channel_axis": 0},
    ),
    "3-D blobs, 3 channels, no halo": (colour_blobs((30, 30, 30), 3), (10, 10, 10, 3), {"channel_axis": -1, "halo": 0}),
    "2-D blobs, 3 channels under a mask": (
        colour_blobs((90, 84), 3),
        (20, 21, 3),
        {"channel_axis": -1, "mask": mask_without_first_chunk((90, 84), (20, 21)), "min_size": 12},
    ),
    "3-D blobs, 2 channels under a mask": (
        colour_blobs((30, 28, 26), 2),
        (9, 9, 9, 2),
        {"channel_axis": -1, "mask": mask_without_first_chunk((30, 28, 26), (9, 9, 9)), "min_size": 5},
    ),
    "2-D blobs, 3 channels, order_sigma 1": (
        colour_blobs((80, 75), 3),
        (20, 25, 3),
        {"channel_axis": -1, "order_sigma": 1.0},
    ),
    "2-D float noise, 3 channels": (
        noise((50, 64, 3), 4).astype(np.float32) / 255,
        (16, 16, 3),
        {"channel_axis": -1, "data_range": (0.0, 1.0)},
    ),
    "3-D equal channels (the grey twin)": (np.stack([GREY] * 3, axis=-1), (11, 10, 9, 3), {"channel_axis": -1}),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_the_trees_colour_numbering_is_the_one_task_stitchs(case):
    image, chunks, keywords = CASES[case]
    planned, expected = one_task_numbering(image, chunks, **keywords)
    assert planned.grid.count > 1
    found = planned.numbering().compute(scheduler="sync")
    assert_same_numbering(found, expected)


def test_the_grey_twins_numbering_is_the_grey_trees():
    colour, chunks, keywords = CASES["3-D equal channels (the grey twin)"]
    twin = zub_srm_dask.prepare(da.from_array(colour, chunks=chunks), 32.0, **keywords).numbering()
    grey = zub_srm_dask.prepare(da.from_array(GREY, chunks=chunks[:-1]), 32.0).numbering()
    for entry, reference in zip(twin.compute(scheduler="sync"), grey.compute(scheduler="sync"), strict=True):
        assert entry["offset"] == reference["offset"] and entry["region_count"] == reference["region_count"]
        for key in ("labels", "numbers", "unowned"):
            np.testing.assert_array_equal(entry[key], reference[key])


def test_no_task_of_a_colour_stitch_depends_on_more_than_a_nodes_children():
    image = noise((48, 48, 48, 3))
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=(8, 8, 8, 3)), 32.0, channel_axis=-1)
    graph = dict(planned.labels().__dask_graph__())
    widest = max(len(get_dependencies(graph, key)) for key in graph)
    assert widest <= stitch_tree.SPLITS_PER_AXIS**3 + 1
    assert any(isinstance(key, tuple) and key[0].startswith("zub-srm-down-") for key in graph)


def _entities(sums_low, sums_high):
    sums_low = np.array(sums_low, np.uint64)
    return {
        "keys": np.array([1, 2], np.uint64),
        "sums_low": sums_low,
        "sums_high": np.array(sums_high, np.uint64),
        "sizes": np.array([1, 1], np.uint64),
        "deadline_kinds": np.zeros(2, np.uint8),
        "deadline_differences": np.zeros(2, np.uint32),
        "deadline_codes": np.zeros(2, np.uint64),
    }


def _edge(decision):
    return {
        "differences": np.array([1], np.uint32),
        "codes": np.array([0], np.uint64),
        "keys1": np.array([1], np.uint64),
        "keys2": np.array([2], np.uint64),
        "decisions": np.array([decision], np.uint8),
    }


KEYWORDS = {"Q": 32.0, "levels": 256, "statistical_levels": 256, "min_size": 1, "pixel_count": 100}
NO_EDGES = {name: values[:0] for name, values in _edge(0).items()}


@pytest.mark.parametrize(
    "second_channel, merged",
    [((10, 10), True), ((10, 250), False), ((250, 10), False)],
    ids=["every channel alike", "the second channel apart", "the first alike, the second apart"],
)
def test_a_node_tests_every_channel(second_channel, merged):
    entities = _entities([[100, second_channel[0]], [100, second_channel[1]]], np.zeros((2, 2)))
    walked = zub_srm._stitch_node(entities, _edge(0), NO_EDGES, **KEYWORDS)
    assert list(walked["roots"]) == ([1, 1] if merged else [1, 2])


def test_a_nodes_sums_carry_into_the_high_word_channel_by_channel():
    top = 2**64 - 1
    entities = _entities([[top, 5, 0], [1, top, 7]], [[0, 1, 2], [0, 0, 3]])
    walked = zub_srm._stitch_node(entities, _edge(1), NO_EDGES, **KEYWORDS)
    assert walked["sums_low"].shape == walked["sums_high"].shape == (2, 3)
    assert walked["sums_low"][0].tolist() == [0, 4, 7] and walked["sums_high"][0].tolist() == [1, 2, 5]


@pytest.mark.parametrize(
    "sums_low, sums_high, message",
    [
        (np.zeros((2, 2)), np.zeros((2, 3)), "a row of a sum a channel"),
        (np.zeros((3, 2)), np.zeros((3, 2)), "a row of a sum a channel"),
        (np.zeros(2), np.zeros((2, 1)), "a row of a sum a channel"),
        (np.zeros((2, 5)), np.zeros((2, 5)), "1 to 4 channels"),
        (np.zeros((2, 0)), np.zeros((2, 0)), "1 to 4 channels"),
    ],
)
def test_sums_that_are_not_a_row_a_region_are_refused(sums_low, sums_high, message):
    with pytest.raises(ValueError, match=message):
        zub_srm._stitch_node(_entities(sums_low, sums_high), NO_EDGES, NO_EDGES, **KEYWORDS)


def test_a_leaf_refuses_sums_of_other_channels_than_the_arrays():
    image = noise((20, 20, 3))
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=(10, 20, 3)), 32.0, channel_axis=-1)
    plan = planned.plans[(0, 0)]
    summary = tasks.chunk_summary(planned.array[plan.region()].compute(), plan, planned.options)
    with pytest.raises(ValueError, match=r"node sums; its \d+ regions of the array's 1 channel"):
        tasks.chunk_faces(summary, plan, planned.grid.grid_shape, [], [], [], planned.options)
    leaf = tasks.chunk_faces(summary, plan, planned.grid.grid_shape, [], [], [], planned.options, 3)
    assert leaf["carried"].entities["sums_low"].shape[1] == 3
