"""The size of the chunked segmentation's graph, built for a virtual volume and never run.

    python benchmarks/chunked_graph.py                 # 10000³ in 256³ chunks (64,000 chunks)
    python benchmarks/chunked_graph.py --side 2048 --chunk 128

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


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=10000)
    parser.add_argument("--chunk", type=int, default=256)
    args = parser.parse_args(argv)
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
