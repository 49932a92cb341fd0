"""The stitch reduced in a tree of boxes of chunks: the numbering of the one-task stitch
exactly, no task depending on more than a node's children, and what a node carries up held to
its box's outer faces (and what it deferred)."""

import numpy as np
import pytest

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from dask.core import get_dependencies  # noqa: E402

from zub_srm_dask import stitch_tree, tasks  # noqa: E402


def noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape).astype(np.uint8)


def blobs(shape, seed=0):
    """Regions of a few sizes, wider than the chunks, with noise: faces joined by the views and
    by the test."""
    where = np.indices(shape).astype(np.float32)
    field = np.prod([np.sin(where[axis] / (7.0 + 3 * axis)) for axis in range(len(shape))], axis=0)
    picture = 30000 + 20000 * np.round(field * 2) + np.random.default_rng(seed).normal(0, 3000, shape)
    return np.clip(picture, 0, 65535).astype(np.uint16)


def one_task_numbering(image, chunks, **keywords):
    """The one-task stitch over the same first pass: the tree's reference."""
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunks), 32.0, **keywords)
    summaries = {
        index: tasks.chunk_summary(planned.array[plan.region()].compute(scheduler="sync"), plan, planned.options)
        for index, plan in planned.plans.items()
    }
    records = []
    for index, plan in planned.plans.items():
        neighbours, axes, keys = planned._higher_faces(index, "summary")
        higher = [summaries[key[1:]] for key in keys]
        records.append(tasks.one_task_record(summaries[index], plan.flat, neighbours, axes, higher, planned.options))
    return planned, tasks.stitch(records, planned.options)


CASES = {
    "3-D noise, Q 32": (noise((40, 36, 33)), (12, 12, 11), {}),
    "3-D noise, min size 9": (noise((40, 36, 33), 1), (12, 12, 11), {"min_size": 9}),
    "3-D noise, 64 chunks of 8": (noise((32, 32, 32), 2), 8, {}),
    "3-D blobs, uneven chunks": (blobs((45, 38, 29)), (16, 9, 29), {}),
    "3-D blobs, no halo": (blobs((30, 30, 30)), 10, {"halo": 0, "min_size": 4}),
    "2-D noise": (noise((120, 97)), (23, 31), {}),
    "2-D blobs, min size 20": (blobs((150, 140)), 32, {"min_size": 20}),
    "2-D one row of chunks": (noise((40, 300), 3), (40, 17), {}),
    "one chunk": (noise((20, 20)), 20, {"min_size": 3}),
    "3-D blobs under a mask": (blobs((30, 28, 26)), 9, {"mask": blobs((30, 28, 26), 1) > 30000, "min_size": 5}),
    "2-D floats": (noise((60, 70)).astype(np.float32) / 255, 16, {"data_range": (0.0, 1.0)}),
}


def assert_same_numbering(found, expected):
    """Every chunk's numbering in `found` is the one in `expected`."""
    assert len(found) == len(expected)
    for chunk, (entry, reference) in enumerate(zip(found, expected)):
        assert entry["offset"] == reference["offset"], chunk
        assert entry["region_count"] == reference["region_count"]
        for key in ("labels", "numbers", "unowned"):
            np.testing.assert_array_equal(entry[key], reference[key], err_msg=f"chunk {chunk}, {key}")


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_the_trees_numbering_is_the_one_task_stitchs(case):
    image, chunks, keywords = CASES[case]
    planned, expected = one_task_numbering(image, chunks, **keywords)
    found = planned.numbering().compute(scheduler="sync")
    assert_same_numbering(found, expected)


@pytest.mark.parametrize("grid", [(40, 40, 40), (7, 5, 3), (1, 9, 2), (13, 1), (1,)])
def test_every_chunk_is_a_leaf_of_one_tree(grid):
    tree = stitch_tree.StitchTree(grid)
    assert sorted(tree.leaf_of) == sorted(np.ndindex(*grid))
    for box in tree.boxes:
        assert len(box.children) <= stitch_tree.SPLITS_PER_AXIS ** len(grid)
        for child in box.children:
            assert tree.parents[child] == box.node
            assert tree.boxes[child].depth == box.depth + 1
    # Shallow: each level splits every axis in up to four.
    assert stitch_tree.SPLITS_PER_AXIS ** max(box.depth for box in tree.boxes) < stitch_tree.SPLITS_PER_AXIS * max(grid)
    # Leaves are the tree's own, one chunk each, and the boxes of a level do not overlap.
    covered = {}
    for box in tree.boxes:
        for index in np.ndindex(*(high - low + 1 for low, high in zip(box.low, box.high))):
            chunk = tuple(low + i for low, i in zip(box.low, index))
            assert covered.setdefault((box.depth, chunk), box.node) == box.node


def test_no_task_of_the_stitch_depends_on_more_than_a_nodes_children():
    image = noise((48, 48, 48))
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=8), 32.0)
    graph = dict(planned.labels().__dask_graph__())
    tree_keys = [
        key
        for key in graph
        if isinstance(key, tuple) and key[0].startswith(("zub-srm-stitch-", "zub-srm-down-", "zub-srm-numbering-"))
    ]
    assert len(tree_keys) > planned.grid.count
    assert max(len(get_dependencies(graph, key)) for key in tree_keys) <= stitch_tree.SPLITS_PER_AXIS**3 + 1


def _walk_tree(image, chunks, **keywords):
    """Each inner node's children's carried parts, by node, from the first pass run here."""
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunks), 32.0, **keywords)
    grid = planned.grid
    tree = stitch_tree.StitchTree(grid.grid_shape)
    summaries = {
        index: tasks.chunk_summary(image[plan.region()], plan, planned.options) for index, plan in planned.plans.items()
    }
    results = {}
    for index, plan in planned.plans.items():
        neighbours = [axis for axis in range(len(index)) if index[axis] + 1 < grid.grid_shape[axis]]
        above = [tuple(i + (a == axis) for a, i in enumerate(index)) for axis in neighbours]
        results[tree.leaf_of[index]] = tasks.chunk_faces(
            summaries[index],
            plan,
            grid.grid_shape,
            [grid.flat(chunk) for chunk in above],
            neighbours,
            [summaries[chunk] for chunk in above],
            planned.options,
        )
    inputs = {}
    for level in reversed(tree.levels()):
        for node in level:
            box = tree.boxes[node]
            inputs[node] = [stitch_tree.carried_of(results[child]) for child in box.children]
            results[node] = stitch_tree.node_up(box, grid.grid_shape, inputs[node], planned.options)
    return tree, grid, inputs, summaries, results[0]


@pytest.mark.parametrize("image", [noise((48, 40, 40)), blobs((48, 40, 40))], ids=["noise", "blobs"])
def test_a_node_carries_up_no_more_of_its_faces_than_its_outer_faces_hold(image):
    """The faces' part of what a box carries (its nodes on outer faces and the edges waiting
    above) is bounded by its outer faces' pixels; the root is given nothing waiting."""
    tree, grid, inputs, summaries, root = _walk_tree(image, 8)
    face_pixels = {
        index: {(int(r["axis"]), bool(r["high"])): len(r["labels"]) for r in s["faces"]}
        for index, s in summaries.items()
    }
    for node, children in inputs.items():
        for child, carried in zip(tree.boxes[node].children, children):
            box = tree.boxes[child]
            outer = high_outer = 0
            for index in np.ndindex(*(high - low + 1 for low, high in zip(box.low, box.high))):
                chunk = tuple(low + i for low, i in zip(box.low, index))
                for axis in range(len(chunk)):
                    if chunk[axis] == box.low[axis] and chunk[axis] > 0:
                        outer += face_pixels[chunk][(axis, False)]
                    if chunk[axis] == box.high[axis] and chunk[axis] < grid.grid_shape[axis] - 1:
                        outer += face_pixels[chunk][(axis, True)]
                        high_outer += face_pixels[chunk][(axis, True)]
            assert len(carried.aliases["nodes"]) <= outer
            assert len(carried.pending["codes"]) <= high_outer
    assert len(root["carried"].pending["codes"]) == len(root["carried"].entities["keys"]) == 0


def test_an_edge_naming_a_region_the_node_was_not_given_is_refused():
    entities = {
        "keys": np.array([1, 2], np.uint64),
        "sums_low": np.array([10, 20], np.uint64),
        "sums_high": np.zeros(2, np.uint64),
        "sizes": np.array([1, 1], np.uint64),
        "deadline_kinds": np.zeros(2, np.uint8),
        "deadline_differences": np.zeros(2, np.uint32),
        "deadline_codes": np.zeros(2, np.uint64),
    }
    edges = {
        "differences": np.array([3], np.uint32),
        "codes": np.array([5], np.uint64),
        "keys1": np.array([1], np.uint64),
        "keys2": np.array([7], np.uint64),
        "decisions": np.array([0], np.uint8),
    }
    none = {name: values[:0] for name, values in edges.items()}
    keywords = {"Q": 32.0, "levels": 256, "statistical_levels": 256, "min_size": 1, "pixel_count": 100}

    with pytest.raises(ValueError, match="names a region"):
        zub_srm._stitch_node(entities, edges, none, **keywords)
    with pytest.raises(ValueError, match="ascend"):
        zub_srm._stitch_node({**entities, "keys": np.array([2, 1], np.uint64)}, none, none, **keywords)
    with pytest.raises(ValueError, match="known kind"):
        zub_srm._stitch_node({**entities, "deadline_kinds": np.array([0, 3], np.uint8)}, none, none, **keywords)
    # Deadlines decide what waits: a region that waits from the start keeps the join for the parent.
    joined = {**edges, "keys2": np.array([2], np.uint64), "decisions": np.array([1], np.uint8)}
    walked = zub_srm._stitch_node(entities, joined, none, **keywords)
    assert list(walked["roots"]) == [1, 1] and list(walked["open"]) == [0, 0]
    waiting = {**entities, "deadline_kinds": np.array([2, 0], np.uint8)}
    walked = zub_srm._stitch_node(waiting, joined, none, **keywords)
    assert list(walked["roots"]) == [1, 2] and list(walked["open"]) == [1, 1]
    assert list(walked["deferred"]["keys1"]) == [1] and list(walked["deferred"]["keys2"]) == [2]
