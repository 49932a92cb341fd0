"""The size of the chunked segmentation's graph, built for a virtual volume and never run;
and, with --run, a volume small enough to run, in many small chunks, from zarr on disk.

    python benchmarks/chunked/chunked_graph.py                 # 10000³ in 256³ chunks (64,000 chunks)
    python benchmarks/chunked/chunked_graph.py --side 2048 --chunk 128
    python benchmarks/chunked/chunked_graph.py --run DIR --side 256 --chunk 12   # 10,648 chunks, 3 workers
    python benchmarks/chunked/chunked_graph.py --run DIR --side 192 --chunk 32 --channels 3  # colour, masked
    python benchmarks/chunked/chunked_graph.py --noise --side 128 --chunk 16    # the stitch's tree on noise
    python benchmarks/chunked/chunked_graph.py --colour 3 --side 128 --chunk 16 # colour's tree against grey's
    python benchmarks/chunked/chunked_graph.py --kinds --side 1024 --chunk 64   # each input kind from a store

For each source (a Dask array of zeros, computed chunk by chunk; a zarr array in memory with
no chunk written, read straight from its store) and each way of running the passes (one
graph keeping the first pass; the numbering graph and the labels graph apart, as the OME-Zarr
writer runs them), the tasks per chunk, the widest task's dependencies, the time to build and
materialise the graph and the client memory it took (traced Python allocations, their peak),
and the stitch's tree: its inner nodes by level.

With --noise, uniform uint8 noise at Q = 32 (the stitch's worst case), run here: the first
pass in threads, then the stitch's tree node by node, with the bytes each level's widest node
is given (its children's carried parts), against the one-task stitch's whole input; and what
the numbering costs the client, a list of every chunk's numbering against the digests of the
numbering kept in the output's folder.

With --colour N, the same noise and the same noise in N equal channels (the grey twin: the same
regions and edges, so that only what a region carries differs), each through the tree: the
widest node's input by level, and the bytes a carried region and a carried edge take; then N
channels of independent noise, which colour's tree is also given.

With --kinds, the tasks per chunk of each kind of input from a zarr store (grey, float,
converted, colour with its channels first or last in channel chunks of 1 or all, masks from a
store or in memory), one graph and passes apart, and whether its blocks are read from the store.
"""

import argparse
import gc
import math
import sys
import time
import tracemalloc
from pathlib import Path

import dask.array as da
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import stitch_in_process  # noqa: E402

import zub_srm_dask  # noqa: E402
from zub_srm_dask import numbering_store, stitch_tree, tasks  # noqa: E402


def zeros_source(side, chunk):
    return da.zeros((side,) * 3, dtype=np.uint8, chunks=chunk)


def zarr_source(side, chunk):
    import zarr

    return da.from_zarr(zarr.create_array(store={}, shape=(side,) * 3, chunks=(chunk,) * 3, dtype=np.uint8))


def one_graph(array):
    return [zub_srm_dask.segment(array, 32.0)]


def passes_apart(array):
    """The numbering graph (writing into a folder) and the labels graph from a numbering kept
    there, of the right length, as the OME-Zarr writer runs them."""
    segmentation = zub_srm_dask.prepare(array, 32.0)
    count = segmentation.grid.count
    numbering = numbering_store.StoredNumbering("/numbering", ("0" * 64,) * count, tuple(range(count)), count)
    return [segmentation.numbering("/numbering"), segmentation.labels_from(numbering)]


SOURCES = {"dask zeros": zeros_source, "zarr store": zarr_source}
RUNS = {"one graph": one_graph, "passes apart": passes_apart}


def store(shape, chunks, dtype=np.uint8, fill_value=0):
    """A zarr array in memory of which no chunk is written, as Dask reads it."""
    import zarr

    return da.from_zarr(zarr.create_array(store={}, shape=shape, chunks=chunks, dtype=dtype, fill_value=fill_value))


def colour_kind(channels, first, whole):
    """Colour from a store: `channels` channels first or last, in channel chunks of all or 1."""

    def kind(side, chunk):
        spatial, depth = (side,) * 3, channels if whole else 1
        if first:
            return store((channels, *spatial), (depth,) + (chunk,) * 3), {"channel_axis": 0}
        return store((*spatial, channels), (chunk,) * 3 + (depth,)), {"channel_axis": -1}

    return kind


def masked_kind(mask_of, colour=None):
    """Grey (or `colour`'s array) from a store under a mask everywhere inside (`mask_of`)."""

    def kind(side, chunk):
        array, keywords = colour(side, chunk) if colour else (store((side,) * 3, (chunk,) * 3), {})
        return array, {**keywords, "mask": mask_of(side, chunk)}

    return kind


# The inputs from a store whose tasks per chunk the kinds table counts: (array, keywords).
KINDS = {
    "grey uint8": lambda side, chunk: (store((side,) * 3, (chunk,) * 3), {}),
    "grey float32": lambda side, chunk: (store((side,) * 3, (chunk,) * 3, np.float32), {}),
    "grey int16 (converted)": lambda side, chunk: (store((side,) * 3, (chunk,) * 3, np.int16), {}),
    "3 channels last, chunks of all": colour_kind(3, first=False, whole=True),
    "3 channels first, chunks of 1": colour_kind(3, first=True, whole=False),
    "2 channels last, chunks of 1": colour_kind(2, first=False, whole=False),
    "4 channels first, chunks of all": colour_kind(4, first=True, whole=True),
    "grey, bool mask from a store": masked_kind(lambda side, chunk: store((side,) * 3, (chunk,) * 3, bool, True)),
    "grey, uint8 mask from a store": masked_kind(lambda side, chunk: store((side,) * 3, (chunk,) * 3, np.uint8, 1)),
    "grey, NumPy mask": masked_kind(lambda side, chunk: np.ones((side,) * 3, bool)),
    "3 channels last, mask from a store": masked_kind(
        lambda side, chunk: store((side,) * 3, (chunk,) * 3, bool, True), colour_kind(3, first=False, whole=True)
    ),
}


def kind_tasks(kind, side, chunk):
    """Tasks per chunk of the input `kind` (``KINDS``), one graph and passes apart."""
    array, keywords = KINDS[kind](side, chunk)
    segmentation = zub_srm_dask.prepare(array, 32.0, **keywords)
    count = segmentation.grid.count
    numbering = numbering_store.StoredNumbering("/numbering", ("0" * 64,) * count, tuple(range(count)), count)
    one = len(dict(segmentation.labels().__dask_graph__()))
    apart = sum(
        len(dict(graph.__dask_graph__()))
        for graph in (segmentation.numbering("/numbering"), segmentation.labels_from(numbering))
    )
    return {
        "chunks": count,
        "one graph": one / count,
        "passes apart": apart / count,
        "from store": segmentation.reads.from_store,
    }


def measure(source, run, side, chunk):
    from dask.core import get_dependencies

    array = SOURCES[source](side, chunk)
    chunks = math.prod(array.numblocks)
    gc.collect()
    tracemalloc.start()
    start = time.perf_counter()
    graphs = [dict(collection.__dask_graph__()) for collection in RUNS[run](array)]
    seconds = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    tasks = sum(len(graph) for graph in graphs)
    widest = max(len(get_dependencies(graph, key)) for graph in graphs for key in graph)
    return {
        "source": source,
        "run": run,
        "chunks": chunks,
        "tasks": tasks,
        "per chunk": tasks / chunks,
        "widest": widest,
        "seconds": seconds,
        "client MB": peak / 1e6,
    }


def tree_levels(side, chunk):
    """The inner nodes of the stitch's tree by level, the root's first, and the leaves."""
    grid = (-(-side // chunk),) * 3
    tree = stitch_tree.StitchTree(grid)
    return [len(level) for level in tree.levels()], len(tree.leaf_of)


def noise_figures(side, chunk, threads=3):
    """The stitch's tree run here on noise: per level, its nodes and the bytes given to the
    widest; the one-task stitch's input; the numbering's bytes as a list and as digests."""
    from concurrent.futures import ThreadPoolExecutor

    image = np.random.default_rng(0).integers(0, 256, (side,) * 3).astype(np.uint8)
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunk), 32.0)
    grid, options = planned.grid, planned.options

    def first_pass(item):
        index, plan = item
        return index, tasks.chunk_summary(image[plan.region()], plan, options)

    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        summaries = dict(pool.map(first_pass, planned.plans.items()))
    first_seconds = time.perf_counter() - start
    tree = stitch_tree.StitchTree(grid.grid_shape)
    results, records = {}, []
    for index, plan in planned.plans.items():
        above = [
            tuple(i + (a == axis) for a, i in enumerate(index))
            for axis in range(3)
            if index[axis] + 1 < grid.grid_shape[axis]
        ]
        axes = [axis for axis in range(3) if index[axis] + 1 < grid.grid_shape[axis]]
        arguments = (
            summaries[index],
            plan,
            grid.grid_shape,
            [grid.flat(c) for c in above],
            axes,
            [summaries[c] for c in above],
            options,
        )
        results[tree.leaf_of[index]] = tasks.chunk_faces(*arguments)
        records.append(tasks.one_task_record(summaries[index], plan.flat, arguments[3], axes, arguments[5], options))
    one_task_bytes = _one_task_bytes(records)
    start = time.perf_counter()
    one_task = tasks.stitch(records, options)
    one_task_seconds = time.perf_counter() - start

    def given_bytes(child):
        """What a node is given of a child: a leaf's whole result, an inner node's carried part."""
        result = results[child]
        if not tree.boxes[child].leaf:
            return result["carried"].nbytes()
        local = result["local"]
        kept = (local.keys, local.roots, local.open, local.below, local.absorbed)
        return result["carried"].nbytes() + sum(array.nbytes for array in kept)

    levels = []
    start = time.perf_counter()
    for level in reversed(tree.levels()):
        widest = 0
        for node in level:
            box = tree.boxes[node]
            given = [results[child] if tree.boxes[child].leaf else results[child]["carried"] for child in box.children]
            widest = max(widest, sum(given_bytes(child) for child in box.children))
            results[node] = stitch_tree.node_up(box, grid.grid_shape, given, options)
        levels.append((len(level), widest))
    stitch_in_process.numbering_down(tree, grid.grid_shape, results)  # timed with the walk up
    tree_seconds = time.perf_counter() - start
    identical = stitch_in_process.numbering_is_the_one_task_stitchs(planned, tree, results, one_task)
    numbering_bytes = sum(
        np.asarray(entry[key]).nbytes for entry in one_task for key in ("labels", "numbers", "unowned")
    )
    stored = numbering_store.StoredNumbering(
        "/numbering", ("0" * 64,) * grid.count, tuple(e["offset"] for e in one_task), 1
    )
    import pickle

    return {
        "chunks": grid.count,
        "first pass s": first_seconds,
        "one-task MB": one_task_bytes / 1e6,
        "one-task s": one_task_seconds,
        "tree s": tree_seconds,
        "levels": list(reversed(levels)),
        "numbering MB": numbering_bytes / 1e6,
        "stored numbering MB": len(pickle.dumps(stored)) / 1e6,
        "regions": one_task[0]["region_count"],
        "identical": identical,
    }


def _one_task_bytes(records):
    """The one-task stitch's input: every chunk's nodes and every face's edges."""
    return sum(
        sum(np.asarray(value).nbytes for value in record["nodes"].values())
        + sum(array.nbytes for face in record["faces"] for array in face[2].values())
        for record in records
    )


def _node_input(given):
    """What a node is given of its children (an inner node's ``Carried`` part, a leaf's whole
    result): bytes, regions and their bytes, edges (waiting above and deferred) and their
    bytes."""
    local = [result["local"] for result in given if isinstance(result, dict)]
    local_bytes = sum(a.nbytes for part in local for a in (part.keys, part.roots, part.open, part.below, part.absorbed))
    children = [stitch_tree.carried_of(result) if isinstance(result, dict) else result for result in given]
    regions = sum(len(child.entities["keys"]) for child in children)
    region_bytes = sum(array.nbytes for child in children for array in child.entities.values())
    tables = [table for child in children for table in (child.pending, child.deferred, child.deferred_sizes)]
    edges = sum(len(table["codes"]) for table in tables)
    edge_bytes = sum(array.nbytes for table in tables for array in table.values())
    return sum(child.nbytes() for child in children) + local_bytes, regions, region_bytes, edges, edge_bytes


def colour_tree(image, chunk, channel_axis=None, threads=3):
    """The stitch's tree walked up to its root on `image` (the first pass in threads): the
    one-task stitch's input bytes, and per level from the root its nodes and its widest node's
    input (``_node_input``)."""
    keywords = {} if channel_axis is None else {"channel_axis": channel_axis}
    planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunk), 32.0, **keywords)
    grid, options = planned.grid, planned.options
    tree, results, records = stitch_in_process.leaves(image, planned, threads)
    levels = []
    for level in reversed(tree.levels()):
        widest = (0, 0, 0, 0, 0)
        for node in level:
            box = tree.boxes[node]
            children = [
                results[child] if tree.boxes[child].leaf else results[child]["carried"] for child in box.children
            ]
            widest = max(widest, _node_input(children))
            results[node] = stitch_tree.node_up(box, grid.grid_shape, children, options)
        levels.append((len(level), widest))
    return _one_task_bytes(records), list(reversed(levels))


def colour_figures(side, chunk, channels):
    """Grey noise, its twin in `channels` equal channels and `channels` of independent noise,
    each through the stitch's tree (``colour_tree``)."""
    grey = np.random.default_rng(0).integers(0, 256, (side,) * 3).astype(np.uint8)
    independent = np.random.default_rng(0).integers(0, 256, (side,) * 3 + (channels,)).astype(np.uint8)
    return {
        "grey": colour_tree(grey, chunk),
        f"{channels} equal channels": colour_tree(np.stack([grey] * channels, axis=-1), chunk + (channels,), -1),
        f"{channels} independent channels": colour_tree(independent, chunk + (channels,), -1),
    }


def run_figures(folder, side, chunk, workers, channels=None):
    """Tasks, wall time, the workers' busy share (their compute time over workers × wall time)
    and the regions, for the one-graph labels of a uint16 volume of blobs written to zarr in
    `folder`, on a LocalCluster of single-threaded workers. With `channels`, the blobs with
    independent noise in each channel, stored channels first in channel chunks of 1, under a
    mask from a store that leaves out about a tenth of the volume."""
    from pathlib import Path

    import zarr

    if channels:
        path, keywords = _colour_blobs(Path(folder), side, chunk, channels)
        return _run(path, keywords, workers)
    path = Path(folder) / f"blobs-{side}-{chunk}.zarr"
    if not path.exists():
        rng = np.random.default_rng(0)
        where = np.indices((side,) * 3).astype(np.float32)
        field = np.sin(where[0] / 13.0) * np.sin(where[1] / 17.0) * np.sin(where[2] / 11.0)
        image = np.clip(30000 + 20000 * np.round(field * 2) + rng.normal(0, 3000, field.shape), 0, 65535)
        stored = zarr.create_array(str(path), shape=image.shape, chunks=(chunk,) * 3, dtype=np.uint16)
        stored[...] = image.astype(np.uint16)
    return _run(path, {}, workers)


def _colour_blobs(folder, side, chunk, channels):
    """The colour volume of ``run_figures`` and its mask, written once: their paths' keywords."""
    import zarr

    path, mask = folder / f"blobs-{side}-{chunk}-{channels}-channels.zarr", folder / f"blobs-{side}-{chunk}-mask.zarr"
    if not path.exists():
        rng = np.random.default_rng(0)
        where = np.indices((side,) * 3).astype(np.float32)
        field = np.sin(where[0] / 13.0) * np.sin(where[1] / 17.0) * np.sin(where[2] / 11.0)
        noise = rng.normal(0, 3000, (channels,) + field.shape)
        image = np.clip(30000 + 20000 * np.round(field * 2) + noise, 0, 65535).astype(np.uint16)
        zarr.create_array(str(path), shape=image.shape, chunks=(1,) + (chunk,) * 3, dtype=np.uint16)[...] = image
        zarr.create_array(str(mask), shape=field.shape, chunks=(chunk,) * 3, dtype=bool, overwrite=True)[...] = (
            field > -0.8
        )
    return path, {"channel_axis": 0, "mask": mask}


def _run(path, keywords, workers):
    import zarr
    from dask.distributed import Client, LocalCluster, get_task_stream

    def opened(where):
        return da.from_zarr(zarr.open_array(str(where), mode="r"))

    if "mask" in keywords:
        keywords = {**keywords, "mask": opened(keywords["mask"])}
    settings = {"n_workers": workers, "threads_per_worker": 1, "host": "127.0.0.1", "dashboard_address": ":0"}
    with LocalCluster(**settings, memory_limit="2GB") as cluster, Client(cluster) as client:
        labels = zub_srm_dask.segment(opened(path), 32.0, **keywords)
        tasks = len(dict(labels.__dask_graph__()))
        with get_task_stream(client) as stream:
            start = time.perf_counter()
            result = labels.compute()
            wall = time.perf_counter() - start
    parts = [part for task in stream.data for part in task["startstops"] if part["action"] == "compute"]
    busy = sum(part["stop"] - part["start"] for part in parts)
    chunks = math.prod(labels.numblocks)
    return {"chunks": chunks, "tasks": tasks, "wall": wall, "busy": busy / (workers * wall), "regions": result.max()}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=10000)
    parser.add_argument("--chunk", type=int, default=256)
    parser.add_argument("--run", metavar="DIR", help="run a volume written to DIR instead (--side 256 suits)")
    parser.add_argument("--channels", type=int, help="with --run: that many channels, under a mask")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--noise", action="store_true", help="run the stitch's tree on noise here (--side 128 suits)")
    parser.add_argument("--colour", type=int, metavar="N", help="colour's tree (N channels of noise) against grey's")
    parser.add_argument(
        "--kinds",
        nargs="*",
        metavar="KIND",
        help="tasks per chunk of each input kind from a store (or of those named); a NumPy mask is held "
        "in memory and a mask's pixels are summed first: --side 1024 --chunk 64 suits",
    )
    args = parser.parse_args(argv)
    if args.kinds is not None:
        print(f"{args.side}³ in {args.chunk}³ chunks from zarr, Q = 32, default halo: tasks per chunk, not run")
        print("| input | chunks | one graph | passes apart | blocks read from the store |")
        print("|---|---:|---:|---:|---|")
        for kind in args.kinds or KINDS:
            row = kind_tasks(kind, args.side, args.chunk)
            print(
                f"| {kind} | {row['chunks']} | {row['one graph']:.2f} | {row['passes apart']:.2f} "
                f"| {'yes' if row['from store'] else 'no'} |",
                flush=True,
            )
        return
    if args.colour:
        print(f"{args.side}³ uint8 noise in {args.chunk}³ chunks, Q = 32: the widest node's input by level")
        print(
            "| noise | one-task input MB | level | nodes | widest node's input MB "
            "| regions | B a region | edges | B an edge |"
        )
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for name, (one_task, levels) in colour_figures(args.side, (args.chunk,) * 3, args.colour).items():
            for depth, (nodes, (total, regions, region_bytes, edges, edge_bytes)) in enumerate(levels):
                print(
                    f"| {name} | {one_task / 1e6:.2f} | {depth} | {nodes} | {total / 1e6:.2f} | {regions} "
                    f"| {region_bytes / max(regions, 1):.0f} | {edges} | {edge_bytes / max(edges, 1):.0f} |",
                    flush=True,
                )
        return
    if args.noise:
        row = noise_figures(args.side, args.chunk)
        print(
            f"{args.side}³ uint8 noise in {args.chunk}³ chunks ({row['chunks']}), Q = 32: {row['regions']} regions; "
            f"first pass {row['first pass s']:.1f} s; one-task stitch input {row['one-task MB']:.2f} MB "
            f"({row['one-task s']:.2f} s); tree {row['tree s']:.2f} s, up and down; "
            f"numbering identical to the one-task stitch's: {row['identical']}"
        )
        print("| level | nodes | widest node's input MB | share of the one-task input |")
        print("|---:|---:|---:|---:|")
        for depth, (nodes, widest) in enumerate(row["levels"]):
            print(f"| {depth} | {nodes} | {widest / 1e6:.2f} | {widest / 1e6 / row['one-task MB']:.0%} |")
        print(
            f"numbering through the client: {row['numbering MB']:.2f} MB as a list, "
            f"{row['stored numbering MB']:.2f} MB kept in the folder"
        )
        return
    if args.run:
        row = run_figures(args.run, args.side, args.chunk, args.workers, args.channels)
        print(
            f"{args.side}³ uint16{f' × {args.channels} under a mask' if args.channels else ''} in {args.chunk}³ "
            f"chunks ({row['chunks']}), {args.workers} workers: "
            f"{row['tasks']} tasks, {row['wall']:.1f} s, workers busy {row['busy']:.1%}, {row['regions']} regions"
        )
        return
    inner, leaves = tree_levels(args.side, args.chunk)
    print(f"the stitch's tree: {leaves} leaves (chunks), inner nodes by level from the root: {inner}")
    print(f"{args.side}³ uint8 in {args.chunk}³ chunks, Q = 32, default halo")
    print("| source | run | chunks | tasks | tasks per chunk | widest task's dependencies | build s | client MB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for source in SOURCES:
        for run in RUNS:
            row = measure(source, run, args.side, args.chunk)
            print(
                f"| {row['source']} | {row['run']} | {row['chunks']} | {row['tasks']} | {row['per chunk']:.2f} "
                f"| {row['widest']} | {row['seconds']:.1f} | {row['client MB']:.0f} |",
                flush=True,
            )


if __name__ == "__main__":
    main(sys.argv[1:])
