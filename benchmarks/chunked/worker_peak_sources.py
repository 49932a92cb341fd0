"""A worker's peak memory when the chunks' blocks are read from a store against when they are
cut from an array computed by Dask, beside what the cluster is sized by.

    python benchmarks/chunked/worker_peak_sources.py DIR                        # 768³ uint8, 256³ chunks
    python benchmarks/chunked/worker_peak_sources.py DIR --side 384 --chunk 128 --dtype uint16

A volume of blobs with noise is written to zarr in DIR (once), then segmented on one
single-threaded worker (a fresh LocalCluster each time, the default halo, the labels reduced
to their maximum so that nothing large reaches the client): read from the store, and computed
(the same zarr array through ``map_blocks(np.copy)``, so that Dask computes its chunks and each
block's task takes the chunks it reaches into whole). The peak is the worker's VmHWM.
"""

import argparse
import sys
from pathlib import Path

import dask.array as da
import numpy as np

import zub_srm_dask
from zub_srm_dask import cluster


def blobs_zarr(folder, side, chunk, dtype):
    import zarr

    path = Path(folder) / f"blobs-{side}-{chunk}-{dtype}.zarr"
    if path.exists():
        return zarr.open_array(str(path), mode="r")
    stored = zarr.create_array(str(path), shape=(side,) * 3, chunks=(chunk,) * 3, dtype=dtype)
    top = np.iinfo(dtype).max
    rng = np.random.default_rng(0)
    for index in np.ndindex(*(side // chunk,) * 3):
        z, y, x = np.ogrid[tuple(slice(i * chunk, (i + 1) * chunk) for i in index)]
        field = np.sin(z / 13.0) * np.sin(y / 17.0) * np.sin(x / 11.0)
        values = top / 2 + top / 3 * np.round(field * 2) / 2 + rng.normal(0, top / 25, field.shape)
        stored[tuple(slice(i * chunk, (i + 1) * chunk) for i in index)] = np.clip(values, 0, top).astype(dtype)
    return stored


def worker_peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


SOURCES = {
    "zarr store": lambda stored: da.from_zarr(stored),
    "computed by Dask": lambda stored: da.from_zarr(stored).map_blocks(np.copy),
}


def peak(array, memory_limit):
    size = cluster.ClusterSize(1, memory_limit)
    with cluster.local_cluster(size) as client:
        labels = zub_srm_dask.segment(array, 32.0)
        client.compute(labels.max()).result()
        return max(client.run(worker_peak_bytes).values())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--side", type=int, default=768)
    parser.add_argument("--chunk", type=int, default=256)
    parser.add_argument("--dtype", default="uint8")
    parser.add_argument("--source", choices=sorted(SOURCES), action="append", help="one of the sources (default: both)")
    args = parser.parse_args(argv)
    stored = blobs_zarr(args.folder, args.side, args.chunk, args.dtype)
    itemsize = np.dtype(args.dtype).itemsize
    print(f"{args.side}³ {args.dtype} in {args.chunk}³ chunks, one single-threaded worker, default halo")
    print("| source | worker peak MiB | sized by the block alone MiB | sized by the pieces held MiB | peak / sized |")
    print("|---|---:|---:|---:|---:|")
    for name in args.source or SOURCES:
        array = SOURCES[name](stored)
        planned = zub_srm_dask.prepare(array, 32.0)
        block = cluster.block_voxels(planned)
        block_only = cluster.worker_bytes(block, itemsize)
        sized = cluster.worker_bytes(block, itemsize, source_voxels=cluster.source_voxels(planned))
        found = peak(array, 16 * 2**30)
        print(
            f"| {name} | {found / 2**20:.0f} | {block_only / 2**20:.0f} | {sized / 2**20:.0f} | {found / sized:.2f} |",
            flush=True,
        )


if __name__ == "__main__":
    main(sys.argv[1:])
