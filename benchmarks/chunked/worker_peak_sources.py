"""A worker's peak memory when the chunks' blocks are read from a store against when they are
cut from an array computed by Dask, beside what the cluster is sized by.

    python benchmarks/chunked/worker_peak_sources.py DIR                        # 768³ uint8, 256³ chunks
    python benchmarks/chunked/worker_peak_sources.py DIR --side 384 --chunk 128 --dtype uint16

A volume of blobs with noise is written to zarr in DIR (once), then segmented on one
single-threaded worker (a fresh LocalCluster each time, the default halo; the numbering graph
and then the labels graph, as the OME-Zarr writer runs them, the labels reduced to their
maximum so that nothing large reaches the client): read from the store, and computed
(the same zarr array through ``map_blocks(np.copy)``, so that Dask computes its chunks and each
block's task takes the chunks it reaches into whole). The peak is the worker's VmHWM.
"""

import argparse
import sys
import tempfile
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


def peak(array, memory_limit, workers=1, halo=None):
    size = cluster.ClusterSize(workers, memory_limit)
    with cluster.local_cluster(size) as client:
        # The passes apart, as the OME-Zarr writer runs them: the numbering kept in a folder,
        # then the labels, each chunk segmented again.
        planned = zub_srm_dask.prepare(array, 32.0, halo=halo)
        with tempfile.TemporaryDirectory() as folder:
            numbering = client.compute(planned.numbering(folder)).result()
            client.compute(planned.labels_from(numbering).max()).result()
        return max(client.run(worker_peak_bytes).values())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--side", type=int, default=768)
    parser.add_argument("--chunk", type=int, default=256)
    parser.add_argument("--dtype", default="uint8")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--halo", type=int)
    parser.add_argument("--source", choices=sorted(SOURCES), action="append", help="one of the sources (default: both)")
    args = parser.parse_args(argv)
    stored = blobs_zarr(args.folder, args.side, args.chunk, args.dtype)
    itemsize = np.dtype(args.dtype).itemsize
    halo = "the default halo" if args.halo is None else f"a halo of {args.halo}"
    print(f"{args.side}³ {args.dtype} in {args.chunk}³ chunks, {args.workers} single-threaded workers, {halo}")
    print(
        "| source | worker peak MiB | sized by the block alone MiB | by the chunks a block's task takes MiB "
        "| and the worker's share of the chunks held MiB | peak / sized |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    for name in args.source or SOURCES:
        array = SOURCES[name](stored)
        planned = zub_srm_dask.prepare(array, 32.0, halo=args.halo)
        block = cluster.block_voxels(planned)
        block_only = cluster.worker_bytes(block, itemsize)
        computed = cluster.computed_source(planned)
        sized = cluster.worker_bytes(block, itemsize, computed=computed)
        held = computed.held_bytes / args.workers if computed else 0
        found = peak(array, 8 * 2**30, args.workers, args.halo)
        print(
            f"| {name} | {found / 2**20:.0f} | {block_only / 2**20:.0f} | {sized / 2**20:.0f} "
            f"| {(sized + held) / 2**20:.0f} | {found / (sized + held):.2f} |",
            flush=True,
        )


if __name__ == "__main__":
    main(sys.argv[1:])
