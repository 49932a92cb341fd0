"""A volume larger than the whole-array call can take, from zarr on disk to OME-Zarr on disk on
a LocalCluster of bounded memory: wall time, peak resident sizes, voxels per second per worker.

Run by `python benchmarks/chunked/chunked.py --large DIR` (not in CI: tens of minutes and gigabytes of
disk). The input is made chunk by chunk into DIR, never whole in one process; everything in DIR
is deleted afterwards. The figures go to benchmarks/reports/chunked_large.json, and the report of
a later `python benchmarks/chunked/chunked.py` shows them.
"""

import json
import shutil
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path

HERE = Path(__file__).parent
RESULTS = HERE.parent / "reports" / "chunked_large.json"
WRITER_THREADS = 4  # the machine is shared


@dataclass(frozen=True)
class LargePlan:
    shape: tuple  # z, y, x of a uint8 volume
    chunk: int
    workers: int
    memory_bytes: int  # for all the workers together

    @property
    def voxels(self):
        return self.shape[0] * self.shape[1] * self.shape[2]


def write_input(path, shape, chunk):
    """The synthetic uint8 volume (blobs with noise) as a zarr array, each chunk made in the
    task that writes it; in a fresh process so that its memory stays out of the figures."""
    code = (
        "import sys, dask, chunked, numpy as np\n"
        f"volume = chunked.synthetic_volume({tuple(shape)!r}, {chunk}, np.uint8)\n"
        f"with dask.config.set(scheduler='threads', num_workers={WRITER_THREADS}):\n"
        f"    volume.to_zarr({str(path)!r}, compute=True)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], cwd=str(HERE), capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"writing the input failed:\n{done.stderr}")


CLIENT = """
import json, sys, time, chunked
from zub_srm_dask import files
start = time.perf_counter()
files.segment_file(sys.argv[1], sys.argv[2], scheduler=sys.argv[3], progress=False)
print(json.dumps({"seconds": time.perf_counter() - start, "peak": chunked.worker_peak_bytes()}))
"""


def run(plan, directory):
    """Makes the input, segments it to OME-Zarr on a LocalCluster of plan.workers workers sharing
    plan.memory_bytes, and returns the figures; removes `directory`'s files."""
    import chunked
    import zarr

    from zub_srm_dask import cluster

    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    image, output = directory / "image.zarr", directory / "labels.zarr"
    try:
        started = time.perf_counter()
        write_input(image, plan.shape, plan.chunk)
        input_seconds = time.perf_counter() - started
        chunked.progress(f"input written in {input_seconds:.0f} s")
        size = cluster.ClusterSize(plan.workers, plan.memory_bytes // plan.workers)
        with cluster.local_cluster(size) as client:
            done = subprocess.run(
                [sys.executable, "-c", CLIENT, str(image), str(output), client.scheduler.address],
                cwd=str(HERE),
                capture_output=True,
                text=True,
            )
            if done.returncode:
                raise RuntimeError(f"the segmentation failed:\n{done.stderr[-4000:]}")
            client_figures = json.loads(done.stdout.strip().splitlines()[-1])
            worker_peaks = sorted(client.run(chunked.worker_peak_bytes).values())
        labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")
        first = labels[0, : plan.chunk, : plan.chunk]
        if labels.shape != tuple(plan.shape) or first.min() < 1:
            raise RuntimeError(f"unexpected labels: shape {labels.shape}, smallest label {first.min()}")
        figures = {
            "plan": asdict(plan),
            "input_seconds": input_seconds,
            "seconds": client_figures["seconds"],
            "client_peak_bytes": client_figures["peak"],
            "worker_peak_bytes": worker_peaks,
            "label_dtype": str(labels.dtype),
            "disk_bytes": {"image": disk_bytes(image), "labels": disk_bytes(output)},
            "date": time.strftime("%Y-%m-%d %H:%M"),
        }
    finally:
        shutil.rmtree(image, ignore_errors=True)
        shutil.rmtree(output, ignore_errors=True)
        for partial in directory.glob(".labels.zarr.*"):
            shutil.rmtree(partial, ignore_errors=True)
    RESULTS.write_text(json.dumps(figures, indent=1) + "\n")
    return figures


def disk_bytes(path):
    return sum(entry.stat().st_size for entry in Path(path).rglob("*") if entry.is_file())


def section(figures):
    """The report's lines on the run, or a note that it has not run."""
    if figures is None:
        return "Not run yet: `python benchmarks/chunked/chunked.py --large DIR` (tens of minutes, not in CI)."
    plan = figures["plan"]
    z, y, x = plan["shape"]
    voxels = z * y * x
    peaks = figures["worker_peak_bytes"]
    workers = plan["workers"]
    chunk = plan["chunk"]
    return "\n".join(
        [
            f"Run {figures['date']} by `python benchmarks/chunked/chunked.py --large DIR --large-shape {z} {y} {x} "
            f"--large-chunk {chunk} --large-workers {workers} --large-memory-gib {plan['memory_bytes'] / 2**30:.2f}`: "
            f"a {z} × {y} × {x} uint8 volume "
            f"({voxels / 1e9:.2f} G voxels; the whole-array call takes at most 1.43 G) of synthetic blobs with noise, "
            f"written chunk by chunk as a zarr array ({figures['disk_bytes']['image'] / 2**30:.1f} GiB on disk, "
            f"{figures['input_seconds']:.0f} s), segmented by `zub_srm_dask.files.segment_file` with the defaults "
            f"in {chunk}³ chunks into an OME-Zarr label image ({figures['label_dtype']}, "
            f"{figures['disk_bytes']['labels'] / 2**30:.1f} GiB on disk) on a LocalCluster of {workers} "
            f"single-threaded workers limited to {plan['memory_bytes'] / 2**30:.1f} GiB in all.",
            "",
            f"- Wall time: {figures['seconds']:.0f} s, "
            f"{voxels / figures['seconds'] / workers / 1e6:.2f} M voxels/s per worker (the writer segments every chunk "
            "twice: once for the stitch, once for the labels).",
            f"- Peak resident size per worker: {', '.join(f'{peak / 2**20:.0f}' for peak in peaks)} MiB.",
            f"- Peak resident size of the client (the process calling segment_file): "
            f"{figures['client_peak_bytes'] / 2**20:.0f} MiB.",
        ]
    )


def stored():
    return json.loads(RESULTS.read_text()) if RESULTS.exists() else None
