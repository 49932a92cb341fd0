"""The size of the chunked segmentation's graph, built for a virtual volume and never run;
and, with --run, a volume small enough to run, in many small chunks, from zarr on disk.

    python benchmarks/chunked/chunked_graph.py                 # 10000³ in 256³ chunks (64,000 chunks)
    python benchmarks/chunked/chunked_graph.py --side 2048 --chunk 128
    python benchmarks/chunked/chunked_graph.py --run DIR --side 256 --chunk 12   # 10,648 chunks, 3 workers

For each source (a Dask array of zeros, computed chunk by chunk; a zarr array in memory with
no chunk written, read straight from its store) and each way of running the passes (one
graph keeping the first pass; the numbering graph and the labels graph apart, as the OME-Zarr
writer runs them), the tasks per chunk, the widest task's dependencies, the time to build and
materialise the graph and the client memory it took (traced Python allocations, their peak).
"""

import argparse
import gc
import math
import sys
import time
import tracemalloc

import dask.array as da
import numpy as np

import zub_srm_dask


def zeros_source(side, chunk):
    return da.zeros((side,) * 3, dtype=np.uint8, chunks=chunk)


def zarr_source(side, chunk):
    import zarr

    return da.from_zarr(zarr.create_array(store={}, shape=(side,) * 3, chunks=(chunk,) * 3, dtype=np.uint8))


def one_graph(array):
    return [zub_srm_dask.segment(array, 32.0)]


def passes_apart(array):
    """The numbering graph and the labels graph from a numbering of the right length."""
    segmentation = zub_srm_dask.prepare(array, 32.0)
    empty = np.zeros(0, np.int32)
    numbering = [
        {"offset": 0, "labels": empty, "numbers": empty, "unowned": empty, "region_count": 1}
    ] * segmentation.grid.count
    return [segmentation.numbering(), segmentation.labels_from(numbering)]


SOURCES = {"dask zeros": zeros_source, "zarr store": zarr_source}
RUNS = {"one graph": one_graph, "passes apart": passes_apart}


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


def run_figures(folder, side, chunk, workers):
    """Tasks, wall time, the workers' busy share (their compute time over workers × wall time)
    and the regions, for the one-graph labels of a uint16 volume of blobs written to zarr in
    `folder`, on a LocalCluster of single-threaded workers."""
    from pathlib import Path

    import zarr
    from dask.distributed import Client, LocalCluster, get_task_stream

    path = Path(folder) / f"blobs-{side}-{chunk}.zarr"
    if not path.exists():
        rng = np.random.default_rng(0)
        where = np.indices((side,) * 3).astype(np.float32)
        field = np.sin(where[0] / 13.0) * np.sin(where[1] / 17.0) * np.sin(where[2] / 11.0)
        image = np.clip(30000 + 20000 * np.round(field * 2) + rng.normal(0, 3000, field.shape), 0, 65535)
        stored = zarr.create_array(str(path), shape=image.shape, chunks=(chunk,) * 3, dtype=np.uint16)
        stored[...] = image.astype(np.uint16)
    settings = {"n_workers": workers, "threads_per_worker": 1, "host": "127.0.0.1", "dashboard_address": ":0"}
    with LocalCluster(**settings, memory_limit="2GB") as cluster, Client(cluster) as client:
        labels = zub_srm_dask.segment(da.from_zarr(zarr.open_array(str(path), mode="r")), 32.0)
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
    parser.add_argument("--workers", type=int, default=3)
    args = parser.parse_args(argv)
    if args.run:
        row = run_figures(args.run, args.side, args.chunk, args.workers)
        print(
            f"{args.side}³ uint16 in {args.chunk}³ chunks ({row['chunks']}), {args.workers} workers: "
            f"{row['tasks']} tasks, {row['wall']:.1f} s, workers busy {row['busy']:.1%}, {row['regions']} regions"
        )
        return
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
