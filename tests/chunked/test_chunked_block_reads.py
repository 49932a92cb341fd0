"""A chunk's block and how its task gets it: a computed array's chunk costs a few tasks (its
block's task takes the chunks it reaches into and cuts the halo itself), and a 2-D halo
crosses as many chunks as its width takes where a 3-D one reads the neighbouring chunk."""

import numpy as np
import pytest

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
from dask.core import get_dependencies  # noqa: E402

from zub_srm_dask import chunked, layout, stitch_tree, tasks  # noqa: E402


def graph_of(collection):
    return dict(collection.__dask_graph__())


@pytest.mark.parametrize(
    "array, own_tasks",
    [
        # Small chunks: block, faces, numbering and labels; their faces read the block's task.
        (da.zeros((48, 40, 32), dtype=np.uint8, chunks=8), 4),
        (da.ones((70, 90), dtype=np.uint16, chunks=(20, 30)) + 1, 4),
        (da.zeros((30, 30, 30), dtype=np.uint8, chunks=(7, 10, 30)).rechunk((10, 7, 8)), 4),
        # Large ones: and a summary, so that the faces do not move the kept labels.
        (da.zeros((128, 128, 192), dtype=np.uint8, chunks=64), 5),
    ],
    ids=["zeros 3-D", "computed 2-D", "rechunked 3-D", "zeros 3-D, large chunks"],
)
def test_a_computed_chunk_costs_a_few_tasks_of_its_own_over_both_passes(array, own_tasks):
    count = int(np.prod(array.numblocks))
    own = graph_of(array)
    graph = graph_of(zub_srm_dask.segment(array))
    planned = zub_srm_dask.prepare(array)
    # and five tasks per inner node of the stitch's tree, but three for its root, and the
    # check of the input of each node above inner nodes
    tree = stitch_tree.StitchTree(planned.grid.grid_shape)
    inner = sum(len(level) for level in tree.levels())
    checks = sum(any(not tree.boxes[child].leaf for child in box.children) for box in tree.boxes)
    assert len(graph) - len(own) == own_tasks * count + 5 * inner - 2 + checks
    for key in graph:
        if isinstance(key, tuple) and key[0].startswith("zub-srm-block-"):
            plan = planned.plans[key[1:]]
            expected = {(array.name, *chunk) for chunk, _ in plan.piece_grid()}
            assert get_dependencies(graph, key) == expected


def test_the_faces_read_the_same_summaries_with_or_without_a_task_for_them(monkeypatch):
    image = (np.random.default_rng(3).integers(0, 4, (20, 22, 18)) * 60).astype(np.uint8)
    array = da.from_array(image, chunks=(7, 8, 9))
    expected = zub_srm_dask.segment(array, min_size=3).compute(scheduler="sync")
    monkeypatch.setattr(chunked, "SUMMARY_TASK_VOXELS", 1)
    labels = zub_srm_dask.segment(array, min_size=3)
    assert any(isinstance(key, tuple) and "summary" in key[0] for key in graph_of(labels))
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), expected)


def test_a_computed_chunk_costs_six_tasks_in_a_virtual_volume():
    array = da.zeros((40 * 256,) * 3, dtype=np.uint8, chunks=256)  # built, never run
    graph = graph_of(zub_srm_dask.segment(array, 32.0))
    assert len(graph) - len(graph_of(array)) <= 6 * int(np.prod(array.numblocks))  # the array's own aside


@pytest.mark.parametrize(
    "chunks, halo, index, region",
    [
        # 2-D: the halo crosses chunks until it is as wide as asked, or the array ends.
        (((10, 10, 10, 10, 10), (30,)), 25, (2, 0), (slice(0, 50), slice(0, 30))),
        (((10, 10, 10, 10, 10), (30,)), 12, (2, 0), (slice(8, 42), slice(0, 30))),
        (((10, 10, 10, 10, 10), (7, 7, 7)), 9, (0, 1), (slice(0, 19), slice(0, 21))),
        (((4, 20, 4), (5, 5)), 3, (1, 0), (slice(1, 27), slice(0, 8))),
        # 3-D: no further than the neighbouring chunk.
        (((10,) * 4, (6, 9), (5,)), 25, (1, 1, 0), (slice(0, 30), slice(0, 15), slice(0, 5))),
        (((10,) * 4, (6, 9), (5,)), 3, (3, 0, 0), (slice(27, 40), slice(0, 9), slice(0, 5))),
    ],
)
def test_a_block_reaches_as_far_as_its_halo_and_dimension_allow(chunks, halo, index, region):
    grid = layout.ChunkGrid(chunks)
    plan = grid.block_plan(index, halo)
    assert plan.region() == region
    # The task's cut of the chunks it reaches into is the array's pixels there.
    image = np.arange(int(np.prod(grid.shape)), dtype=np.uint32).reshape(grid.shape)
    bounds = [np.cumsum((0,) + axis) for axis in chunks]
    chunk_arrays = {
        chunk: image[tuple(slice(bounds[a][i], bounds[a][i + 1]) for a, i in enumerate(chunk))]
        for chunk in grid.indices()
    }
    pieces = layout.nested([chunk_arrays[chunk] for chunk, _ in plan.piece_grid()], [len(p) for p in plan.pieces])
    np.testing.assert_array_equal(tasks.assemble(pieces, plan), image[region])
    start = tuple(bounds[a][i] - r.start for a, (i, r) in enumerate(zip(index, region)))
    assert plan.core_start == start


def large_regions(side, seed):
    """Four quadrants of slightly different level with strong noise: regions far larger than a
    chunk, whose split at a face a narrow halo cannot see past."""
    rng = np.random.default_rng(seed)
    levels = np.array([[100.0, 112.0], [124.0, 136.0]])
    picture = np.repeat(np.repeat(levels, side // 2, axis=0), side // 2, axis=1)
    return np.clip(picture + rng.normal(0, 15, picture.shape), 0, 255).astype(np.uint8)


def test_the_2d_default_halo_keeps_regions_much_larger_than_a_chunk_as_the_whole_array_does():
    image = large_regions(256, seed=1)
    whole = zub_srm.segment(image)
    default = zub_srm_dask.segment(da.from_array(image, chunks=32)).compute(scheduler="threads")
    narrow = zub_srm_dask.segment(da.from_array(image, chunks=32), halo=96).compute(scheduler="threads")
    assert agreement(whole, default) > agreement(whole, narrow)
    assert agreement(whole, default) >= 0.999


def agreement(reference, labels):
    """The share of neighbour pairs on which two labellings agree (same region or not)."""
    same = 0
    total = 0
    for axis in range(reference.ndim):
        low = tuple(slice(0, -1) if a == axis else slice(None) for a in range(reference.ndim))
        high = tuple(slice(1, None) if a == axis else slice(None) for a in range(reference.ndim))
        same += int(np.sum((reference[low] == reference[high]) == (labels[low] == labels[high])))
        total += reference[low].size
    return same / total
