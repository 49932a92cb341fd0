"""The stitch's tree level by level, run here: what each node is given, what it decides and why
the rest waits, against the one-task stitch; and those figures extrapolated to 10¹² voxels.

    python benchmarks/chunked/stitch_tree_levels.py                       # the table of cases
    python benchmarks/chunked/stitch_tree_levels.py --case noise-3d --side 128 --chunk 16

Per level (the root's first): its nodes; the bytes given to a node (its children's carried
parts: open regions, nodes on outer faces, face edges waiting above, deferred edges), widest
and in all; the face edges of its own dividing planes and the deferred edges it is given; the
regions it is given; the share of what it walks that it defers; and, of the regions it is
given, the share that waits from the start (on the box's low outer boundary), from an edge of
its high outer boundary, or not at all. Of the edges deferred into the root: the share that the
face walks decided alone ("join"), the share that repeat a pair of regions deferred before them,
and the share that find their two regions one region already when the root walks them.

The extrapolation: a node's input per face pair of its box (the face pairs between its chunks
and on its high outer faces) times the face pairs of a box of the same level of the
10000³ volume in 256³ chunks (the tree of 40³ chunks: levels of 1, 64 and 4096 nodes).
Every run checks that the tree's numbering is the one-task stitch's.
"""

import argparse
import math
import sys
import time
import types
from pathlib import Path

import dask.array as da
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import stitch_in_process  # noqa: E402

import zub_srm_dask  # noqa: E402
from zub_srm_dask import stitch_tree, tasks  # noqa: E402

Q = 32.0
CASES = {
    # name: (ndim, side, chunk)
    "noise-3d": (3, 256, 32),
    "spheres-3d": (3, 256, 32),
    "noise-2d": (2, 4096, 256),
    "cells-2d": (2, 4096, 256),
}
BIG_SIDE, BIG_CHUNK = 10000, 256


def volume(case, side):
    ndim = CASES[case][0]
    rng = np.random.default_rng(0)
    if case.startswith("noise"):
        return rng.integers(0, 256, (side,) * ndim).astype(np.uint8)
    from phantoms import phantom

    picture, _ = phantom(case.split("-")[0], (side,) * ndim, 0)
    return np.clip(np.rint(picture + rng.normal(0, 15, picture.shape)), 0, 255).astype(np.uint8)


class Capture:
    """Records what each node's walk was given (its regions' deadlines) around the binding."""

    def __init__(self, binding):
        self.binding = binding
        self.last = None

    def _stitch_node(self, entities, edges, size_edges, **keywords):
        self.last = {"kinds": np.asarray(entities["deadline_kinds"]).copy()}
        return self.binding(entities, edges, size_edges, **keywords)


def box_face_pairs(box, chunk, grid_shape, side):
    """The face pairs between the box's chunks and on its high outer faces."""
    ndim = len(grid_shape)
    extent = [(high - low + 1) for low, high in zip(box.low, box.high)]
    pairs = 0
    for axis in range(ndim):
        cross = math.prod(min(extent[a] * chunk, side) for a in range(ndim) if a != axis)
        planes = extent[axis] - 1 + (box.high[axis] < grid_shape[axis] - 1)
        pairs += planes * cross
    return pairs


def carried_parts(carried):
    return {
        "regions": sum(a.nbytes for a in carried.entities.values()),
        "outer nodes": sum(a.nbytes for a in carried.aliases.values()),
        "waiting edges": sum(a.nbytes for a in carried.pending.values()),
        "deferred edges": sum(a.nbytes for a in carried.deferred.values())
        + sum(a.nbytes for a in carried.deferred_sizes.values()),
        "owned": sum(a.nbytes for a in carried.owned.values()),
    }


def deferred_reasons(deferred, local):
    """Of the edges deferred into the root (by region keys, in the walk's order): the share the
    face walks joined, the share repeating an earlier pair, the share whose regions are one
    region already when the root reaches them (counted as edges joining one region less the
    joins the root made)."""
    count = len(deferred["codes"])
    if count == 0:
        return {"join": 0.0, "repeat": 0.0, "one region": 0.0}
    order = np.lexsort((deferred["codes"], deferred["differences"]))
    low = np.minimum(deferred["keys1"], deferred["keys2"])[order]
    high = np.maximum(deferred["keys1"], deferred["keys2"])[order]
    pairs = np.stack([low, high], axis=1)
    _, first = np.unique(pairs, axis=0, return_index=True)
    root_of = dict(zip(local.keys.tolist(), local.roots.tolist()))
    same = sum(root_of[a] == root_of[b] for a, b in zip(low.tolist(), high.tolist()))
    joins = int((local.roots != local.keys).sum())
    return {
        "join": float((deferred["decisions"] == 1).mean()),
        "repeat": 1 - len(first) / count,
        "one region": max(0, same - joins) / count,
    }


def big_tree_face_pairs():
    """Per level of the 10000³ tree, the face pairs of its widest box."""
    grid = (math.ceil(BIG_SIDE / BIG_CHUNK),) * 3
    tree = stitch_tree.StitchTree(grid)
    return [
        max(box_face_pairs(tree.boxes[node], BIG_CHUNK, grid, BIG_SIDE) for node in level) for level in tree.levels()
    ]


def figures(case, side, chunk, threads=3):
    image = volume(case, side)
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunk), Q)
    grid, options = planned.grid, planned.options

    tree, results, records = stitch_in_process.leaves(image, planned, threads)
    one_task_bytes = sum(
        sum(np.asarray(value).nbytes for value in record["nodes"].values())
        + sum(array.nbytes for face in record["faces"] for array in face[2].values())
        for record in records
    )
    one_task = tasks.stitch(records, options)

    capture = Capture(stitch_tree.zub_srm._stitch_node)
    binding = stitch_tree.zub_srm
    stitch_tree.zub_srm = types.SimpleNamespace(_stitch_node=capture._stitch_node)
    levels = []
    start = time.perf_counter()
    try:
        for level in reversed(tree.levels()):
            row = {"nodes": len(level), "widest": 0, "total": 0, "own edges": 0, "deferred in": 0, "regions": 0}
            row.update({"walked": 0, "deferred out": 0, "kinds": np.zeros(3), "per face pair": 0.0})
            parts = {}
            for node in level:
                box = tree.boxes[node]
                given = [results[child]["carried"] for child in box.children]
                size = sum(child.nbytes() for child in given)
                for child in given:
                    for name, value in carried_parts(child).items():
                        parts[name] = parts.get(name, 0) + value
                inside = stitch_tree._inside(
                    stitch_tree.chunks_of(np.concatenate([c.pending["keys2"] for c in given])), box, grid.grid_shape
                )
                own_edges = int(inside.sum())
                deferred_in = sum(len(c.deferred["codes"]) for c in given)
                results[node] = stitch_tree.node_up(box, grid.grid_shape, given, options)
                row["widest"] = max(row["widest"], size)
                row["per face pair"] = max(
                    row["per face pair"], size / box_face_pairs(box, chunk, grid.grid_shape, side)
                )
                row["total"] += size
                row["own edges"] += own_edges
                row["deferred in"] += deferred_in
                row["regions"] += sum(len(c.entities["keys"]) for c in given)
                row["walked"] += own_edges + deferred_in
                row["deferred out"] += len(results[node]["carried"].deferred["codes"])
                row["kinds"] += np.bincount(capture.last["kinds"], minlength=3)[:3]
            row["parts"] = parts
            levels.append(row)
    finally:
        stitch_tree.zub_srm = binding
    tree_seconds = time.perf_counter() - start
    root_given = [results[child]["carried"] for child in tree.boxes[0].children]
    reasons = deferred_reasons(stitch_tree._joined([c.deferred for c in root_given]), results[0]["local"])
    identical = stitch_in_process.numbering_is_the_one_task_stitchs(planned, tree, results, one_task)
    return {
        "case": case,
        "side": side,
        "chunk": chunk,
        "chunks": grid.count,
        "regions": one_task[0]["region_count"],
        "one-task": one_task_bytes,
        "levels": list(reversed(levels)),
        "reasons": reasons,
        "identical": identical,
        "tree s": tree_seconds,
    }


def report(row):
    mb = 1e6
    lines = [
        f"### {row['case']}: {row['side']}^{CASES[row['case']][0]} in {row['chunk']}-pixel chunks "
        f"({row['chunks']} chunks), Q = 32",
        "",
        f"{row['regions']:,} regions; the one-task stitch's input {row['one-task'] / mb:.2f} MB; "
        f"the tree's numbering identical to it: {row['identical']}.",
        "",
        "| level | nodes | widest input MB (share of one-task) | all inputs MB | B per face pair (widest) "
        "| own face edges | deferred edges given | regions given | deferred share | regions waiting: "
        "from start / at an edge / never |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for depth, level in enumerate(row["levels"]):
        kinds = level["kinds"] / max(1, level["kinds"].sum())
        lines.append(
            f"| {depth} | {level['nodes']} | {level['widest'] / mb:.2f} ({level['widest'] / row['one-task']:.0%}) "
            f"| {level['total'] / mb:.2f} | {level['per face pair']:.2f} | {level['own edges']:,} "
            f"| {level['deferred in']:,} | {level['regions']:,} "
            f"| {level['deferred out'] / max(1, level['walked']):.0%} "
            f"| {kinds[2]:.0%} / {kinds[1]:.0%} / {kinds[0]:.0%} |"
        )
    root = row["levels"][0]
    total = sum(root["parts"].values())
    lines += [
        "",
        "The root's input by part: "
        + ", ".join(f"{name} {value / total:.0%}" for name, value in root["parts"].items())
        + ". Of the edges deferred into the root: "
        + ", ".join(f"{name} {value:.1%}" for name, value in row["reasons"].items())
        + ".",
    ]
    if CASES[row["case"]][0] == 3:
        big = big_tree_face_pairs()
        lines += [
            "",
            f"At {BIG_SIDE}³ in {BIG_CHUNK}³ chunks, at the bytes per face pair of the same level here: "
            + ", ".join(
                f"level {depth} {pairs * level['per face pair'] / 1e9:.1f} GB"
                for depth, (pairs, level) in enumerate(zip(big, row["levels"]))
            )
            + " (the widest node).",
        ]
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--side", type=int)
    parser.add_argument("--chunk", type=int)
    args = parser.parse_args(argv)
    for case in args.case or CASES:
        _, side, chunk = CASES[case]
        print(report(figures(case, args.side or side, args.chunk or chunk)), "\n", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
