"""The chunked path's stitch run in this process, as its graph would run it, for the studies that
read what each node of the stitch's tree is given."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

from zub_srm_dask import stitch_tree, tasks


def leaves(image, planned, threads=4):
    """Every chunk's first pass of `image` (on `threads` threads) and its leaf of the stitch's
    tree: the tree, the leaves' results by node, and the one-task stitch's records."""
    grid, options = planned.grid, planned.options
    channels = tasks.channel_count(planned.array.dtype)

    def first_pass(item):
        index, plan = item
        return index, tasks.chunk_summary(image[plan.region()], plan, options)

    with ThreadPoolExecutor(threads) as pool:
        summaries = dict(pool.map(first_pass, planned.plans.items()))
    tree = stitch_tree.StitchTree(grid.grid_shape)
    results, records = {}, []
    for index, plan in planned.plans.items():
        axes = [axis for axis in range(len(grid.grid_shape)) if index[axis] + 1 < grid.grid_shape[axis]]
        above = [tuple(i + (a == axis) for a, i in enumerate(index)) for axis in axes]
        flats, higher = [grid.flat(c) for c in above], [summaries[c] for c in above]
        results[tree.leaf_of[index]] = tasks.chunk_faces(
            summaries[index], plan, grid.grid_shape, flats, axes, higher, options, channels
        )
        records.append(tasks.one_task_record(summaries[index], plan.flat, flats, axes, higher, options))
    return tree, results, records


def numbering_down(tree, grid_shape, results):
    """What each node is handed on the way down, from the nodes' results on the way up."""
    givens = {0: stitch_tree.root_given(results[0])}
    for level in tree.levels():
        for node in level:
            children = tree.boxes[node].children
            handed = stitch_tree.node_down([tree.boxes[c] for c in children], grid_shape, results[node], givens[node])
            givens.update(zip(children, handed))
    return givens


def numbering_is_the_one_task_stitchs(planned, tree, results, one_task):
    """Whether the tree's numbering of every chunk (from the nodes' results on the way up) is
    `one_task`'s, the one-task stitch's."""
    givens = numbering_down(tree, planned.grid.grid_shape, results)
    for index, plan in planned.plans.items():
        leaf = tree.leaf_of[index]
        found, expected = stitch_tree.leaf_numbering(plan.flat, results[leaf], givens[leaf]), one_task[plan.flat]
        if found["offset"] != expected["offset"] or found["region_count"] != expected["region_count"]:
            return False
        if not all(np.array_equal(found[key], expected[key]) for key in ("labels", "numbers", "unowned")):
            return False
    return True
