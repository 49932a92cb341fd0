"""Chunked segmentation on Dask (zub_srm_dask) against the whole-array call.

    python benchmarks/chunked/chunked.py --output benchmarks/reports/CHUNKED.md

Quality: on the quality benchmark's phantoms, for several chunkings and face variants (halo,
face rule), the share of same-truth neighbour pairs split at chunk faces against the share
split at mid-chunk planes, F against the truth (the whole-array call's beside it) and the
agreement with the whole-array labels (adapted-Rand F of one against the other). Memory: the
peak resident size of a worker against the memory its cluster is sized by
(zub_srm_dask.cluster.worker_bytes), and the client's at two
volume sizes 8× apart. Speed: a synthetic uint16 volume on LocalClusters of 1, 2, 4 and 8
single-threaded workers, against the whole-array call and against the same chunks segmented
independently; the first pass, the stitch and the relabelling timed apart. `--quick` is a
smoke run in seconds.
"""

import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import chunked_large
import numpy as np
from common import Run, argument_parser, progress, publish, table, timed
from conditions import Condition, noisy_image
from phantoms import phantom
from scoring import score


@dataclass(frozen=True)
class QualityCase:
    name: str
    kind: str
    shape: tuple
    seed: int
    Q: float
    min_size: int
    chunk_sides: tuple


@dataclass(frozen=True)
class Variant:
    halo: int
    rule: str
    default: bool = False  # zub_srm_dask.segment's defaults for the dimension

    @property
    def name(self):
        return f"{'default: ' if self.default else ''}halo {self.halo}, {self.rule}"

    def keywords(self):
        return {} if self.default else {"halo": self.halo, "face_rule": self.rule}


FULL_QUALITY = (
    QualityCase("3-D blobs 192³, σ = 15, Q = 32", "blobs", (192,) * 3, 0, 32, 1, (48, 64, 96)),
    QualityCase("3-D spheres 192³, σ = 15, Q = 32", "spheres", (192,) * 3, 0, 32, 1, (48, 64, 96)),
    QualityCase("2-D cells 1024², σ = 15, Q = 128, min_size 100", "cells", (1024, 1024), 0, 128, 100, (128, 256, 512)),
)
QUICK_QUALITY = (
    QualityCase("3-D blobs 48³, σ = 15, Q = 32", "blobs", (48,) * 3, 0, 32, 1, (24,)),
    QualityCase("2-D cells 128², σ = 15, Q = 128, min_size 20", "cells", (128, 128), 0, 128, 20, (48,)),
)
VARIANTS = {
    3: (
        Variant(0, "test"),
        Variant(32, "test"),
        Variant(32, "both"),
        Variant(8, "consistent"),
        Variant(16, "consistent"),
        Variant(32, "consistent", default=True),
    ),
    2: (
        Variant(0, "test"),
        Variant(32, "test"),
        Variant(96, "both"),
        Variant(32, "consistent"),
        Variant(64, "consistent"),
        Variant(96, "consistent", default=True),
    ),
}
QUICK_VARIANTS = {3: (Variant(0, "test"), Variant(8, "consistent")), 2: (Variant(0, "test"), Variant(8, "consistent"))}


def seam_shares(truth, labels, side):
    """(share split at chunk faces, share split at mid-chunk planes), in %, of the neighbour
    pairs whose truth is one region."""
    counts = {"face": [0, 0], "mid": [0, 0]}
    for axis in range(truth.ndim):
        n = truth.shape[axis]
        for where, first in (("face", range(side - 1, n - 1, side)), ("mid", range(side // 2 - 1, n - 1, side))):
            for i in first:
                a = np.take(truth, i, axis), np.take(truth, i + 1, axis)
                b = np.take(labels, i, axis), np.take(labels, i + 1, axis)
                same = a[0] == a[1]
                counts[where][0] += int(same.sum())
                counts[where][1] += int((same & (b[0] != b[1])).sum())
    return tuple(100.0 * split / max(total, 1) for total, split in (counts["face"], counts["mid"]))


def agreement(reference, labels):
    from skimage.metrics import adapted_rand_error

    return 1.0 - float(adapted_rand_error(reference, labels)[0])


def naive_labels(image, side, keywords):
    """What map_blocks(zub_srm.segment) gives, its labels offset per chunk: the issue's baseline."""
    import dask.array as da

    import zub_srm

    blocks = da.from_array(image, chunks=side)
    labels = blocks.map_blocks(lambda block: zub_srm.segment(block, **keywords).astype(np.int64), dtype=np.int64)
    labels = labels.compute(scheduler="threads")
    offset = 0
    out = np.empty_like(labels)
    for index in np.ndindex(*blocks.numblocks):
        where = tuple(slice(i * side, (i + 1) * side) for i in index)
        out[where] = labels[where] + offset
        offset = out[where].max()
    return out


def quality_rows(cases, variants):
    import zub_srm
    import zub_srm_dask

    rows = []
    for case in cases:
        picture, truth = phantom(case.kind, case.shape, case.seed)
        image = noisy_image(picture, Condition(case.kind, "gauss", 15, "u8"), case.seed)
        keywords = {"Q": case.Q, "min_size": case.min_size}
        whole = zub_srm.segment(image, **keywords)
        whole_F = score(truth, whole).F
        progress(f"{case.name}: whole-array F {whole_F:.4f}")
        for side in case.chunk_sides:
            mid = seam_shares(truth, whole, side)
            whole_faces = mid[0]
            rows.append((case.name, side, "whole array", mid, whole_F, 1.0, whole_faces))
            naive = naive_labels(image, side, keywords)
            rows.append(
                (
                    case.name,
                    side,
                    "map_blocks, no stitch",
                    seam_shares(truth, naive, side),
                    score(truth, naive).F,
                    agreement(whole, naive),
                    whole_faces,
                )
            )
            for variant in variants[len(case.shape)]:
                import dask.array as da

                labels = zub_srm_dask.segment(
                    da.from_array(image, chunks=side), **variant.keywords(), **keywords
                ).compute(scheduler="threads", num_workers=4)
                rows.append(
                    (
                        case.name,
                        side,
                        variant.name,
                        seam_shares(truth, labels, side),
                        score(truth, labels).F,
                        agreement(whole, labels),
                        whole_faces,
                    )
                )
                progress(
                    f"  chunks {side}, {variant.name}: faces {rows[-1][3][0]:.2f} %, "
                    f"mid {rows[-1][3][1]:.2f} %, F {rows[-1][4]:.4f}, agreement {rows[-1][5]:.4f}"
                )
    return rows


def quality_section(rows):
    body = [
        (
            name,
            str(side),
            variant,
            f"{faces:.2f}",
            f"{mid:.2f}",
            f"{faces - mid:+.2f}",
            f"{faces - whole_faces:+.2f}",
            f"{F:.4f}",
            f"{agree:.4f}",
        )
        for name, side, variant, (faces, mid), F, agree, whole_faces in rows
    ]
    return table(
        [
            "phantom",
            "chunk",
            "variant",
            "split at faces %",
            "at mid-chunk %",
            "excess (pp)",
            "faces − whole array's (pp)",
            "F",
            "agreement F",
        ],
        body,
        "lllrrrrrr",
    )


# ---- speed and memory ----


@dataclass(frozen=True)
class SpeedPlan:
    side: int  # the volume is side × side × side uint16
    chunk: int
    halo: int
    workers: tuple
    client_sides: tuple  # volumes 8× apart for the client's peak


# The CPU section's halos: the default, and the narrower ones its cost would fall to.
CPU_HALOS = (None, 24, 16)
FULL_SPEED = SpeedPlan(side=512, chunk=128, halo=32, workers=(1, 2, 4, 8), client_sides=(128, 256))
QUICK_SPEED = SpeedPlan(side=64, chunk=32, halo=8, workers=(1, 2), client_sides=(32, 64))


def synthetic_chunk(block_info=None, pixel_type=np.uint16):
    """A chunk of a volume of smooth blobs with noise, made from its place alone (the whole
    volume is never in one process)."""
    info = block_info[None]
    where = [
        np.arange(start, stop).reshape([-1 if a == axis else 1 for a in range(3)])
        for axis, (start, stop) in enumerate(info["array-location"])
    ]
    field = np.sin(where[0] / 13.0) * np.sin(where[1] / 17.0) * np.sin(where[2] / 11.0)
    rng = np.random.default_rng(list(info["chunk-location"]))
    picture = 100 + 60 * (field > 0.3) + 30 * (field < -0.4) + rng.normal(0, 12, info["chunk-shape"])
    grey = np.clip(np.rint(picture), 0, 255)
    return (grey * 257).astype(np.uint16) if pixel_type == np.uint16 else grey.astype(pixel_type)


def synthetic_volume(shape, chunk, dtype=np.uint16):
    """`shape` (or a side of a cube) in chunks of `chunk` (the last ones ragged), lazily."""
    import dask.array as da

    shape = (shape,) * 3 if np.isscalar(shape) else tuple(shape)
    chunks = tuple((chunk,) * (extent // chunk) + ((extent % chunk,) if extent % chunk else ()) for extent in shape)
    return da.map_blocks(synthetic_chunk, dtype=dtype, chunks=chunks, meta=np.empty((0, 0, 0), dtype), pixel_type=dtype)


def whole_array_seconds(side, chunk):
    """The whole-array call's time, in a fresh process: its memory stays out of the workers
    this process starts later."""
    import subprocess

    code = (
        f"import chunked, zub_srm; from common import timed\n"
        f"image = chunked.synthetic_volume({side}, {chunk}).compute(scheduler='threads')\n"
        f"print(timed(lambda: zub_srm.segment(image).max())[0])\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=str(Path(__file__).parent)
    )
    return float(done.stdout.split()[-1])


def segment_independently(block):
    import zub_srm

    return zub_srm.segment(block)


def worker_peak_bytes():
    """This process's peak resident size (VmHWM: unlike getrusage's, it does not carry over the
    peak of the process that forked it)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


def task_seconds(stream):
    """Seconds of compute per kind of task: the first pass, the stitch, the relabelling."""
    kinds = {
        "first pass": ("zub-srm-block",),
        "first pass (summaries)": ("zub-srm-summary",),
        # The faces reduced beside their chunks, the chunks' nodes taken out, the one stitch task.
        "stitch": ("zub-srm-face", "zub-srm-nodes", "zub-srm-stitch"),
        "labels": ("zub-srm-labels",),
    }
    totals = dict.fromkeys(kinds, 0.0)
    for task in stream:
        key = str(task["key"])
        for kind, prefixes in kinds.items():
            if any(prefix in key for prefix in prefixes):
                totals[kind] += sum(
                    part["stop"] - part["start"] for part in task["startstops"] if part["action"] == "compute"
                )
    return totals


def speed_rows(plan):
    from dask.distributed import get_task_stream

    import zub_srm_dask
    from zub_srm_dask import cluster

    volume = synthetic_volume(plan.side, plan.chunk)
    whole_seconds = whole_array_seconds(plan.side, plan.chunk)
    progress(f"whole-array call: {whole_seconds:.1f} s")
    rows, breakdown, memory = [], {}, {}
    block = (plan.chunk + 2 * plan.halo) ** 3
    for workers in plan.workers:
        with cluster.local_cluster(cluster.ClusterSize(workers, 6 * 2**30)) as client:
            variants = [("chunked, first pass kept", True)]
            if workers == 1:
                variants.append(("chunked, first pass recomputed", False))
            for name, keep in variants:
                labels = zub_srm_dask.segment(volume, halo=plan.halo, keep_first_pass=keep)
                with get_task_stream(client) as stream:
                    seconds, _ = timed(lambda labels=labels: client.compute(labels.max()).result())
                if workers == 1:
                    breakdown[name] = task_seconds(stream.data)
                    memory[name] = max(client.run(worker_peak_bytes).values())
                    client.restart()
                rows.append((name, workers, seconds))
                progress(f"{workers} workers, {name}: {seconds:.1f} s")
            independent = volume.map_blocks(segment_independently, dtype=np.int32)
            seconds, _ = timed(lambda independent=independent: client.compute(independent.max()).result())
            rows.append(("same chunks, independently", workers, seconds))
            progress(f"{workers} workers, independent: {seconds:.1f} s")
    return whole_seconds, rows, breakdown, memory, block


def cpu_seconds():
    import resource

    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def least_cpu(run, repeats=3):
    """The least CPU seconds of `repeats` runs (the others' load only adds) and the result."""
    least, result = float("inf"), None
    for _ in range(repeats):
        started = cpu_seconds()
        result = run()
        least = min(least, cpu_seconds() - started)
    return least, result


def cpu_rows(side, chunks, halos, repeats=3):
    """(chunk, halo, chunked CPU s, ratio, agreement) and the whole-array call's CPU seconds: the
    one-graph labels (first pass kept) on the synchronous scheduler against the whole-array call
    with one thread, both in this process, on a volume of `side`³ uint16 blobs held in memory
    (its blocks read as from a store), and the same for one inner chunk (see ``inner_rows``).
    CPU time, not wall time, and the least of `repeats` runs of each: the machine is shared."""
    import dask.array as da

    import zub_srm
    import zub_srm_dask

    image = synthetic_volume(side, 128).compute(scheduler="threads")
    whole_seconds, whole = least_cpu(lambda: zub_srm.segment(image, threads=1), repeats)
    rows = []
    for chunk in chunks:
        for halo in halos:
            planned = zub_srm_dask.prepare(da.from_array(image, chunks=chunk), halo=halo)
            labelled = planned.labels()
            seconds, labels = least_cpu(lambda labelled=labelled: labelled.compute(scheduler="sync"), repeats)
            rows.append((chunk, halo, planned.halo, seconds, seconds / whole_seconds, agreement(whole, labels)))
            progress(f"chunks {chunk}, halo {planned.halo}: {seconds:.1f} s CPU")
    return whole_seconds, rows, inner_rows(image, whole_seconds, chunks, halos, repeats)


def inner_rows(image, whole_seconds, chunks, halos, repeats=3):
    """(chunk, halo asked, halo, block voxels / chunk voxels, ratio) for a chunk with neighbours on
    every side (the volume cut so that one chunk lies in its middle): its first pass kept and its
    labels numbered (the two tasks a chunk's pixels pass through; the stitch is 1 % of the work)
    against the whole-array call's CPU for as many voxels."""
    import dask.array as da

    import zub_srm_dask
    from zub_srm_dask import tasks

    numbering = {
        "offset": 0,
        "unowned": np.zeros(0, np.int64),
        "labels": np.zeros(0, np.int32),
        "numbers": np.zeros(0, np.int64),
    }
    rows = []
    for chunk in chunks:
        margin = (image.shape[0] - chunk) // 2
        cut = tuple((margin, chunk, extent - margin - chunk) for extent in image.shape)
        for halo in halos:
            planned = zub_srm_dask.prepare(da.from_array(image, chunks=cut), halo=halo)
            plan = planned.plans[(1, 1, 1)]
            block = np.ascontiguousarray(image[plan.region()])

            def both(plan=plan, block=block, planned=planned):
                kept = tasks.kept_first_pass(block, plan, planned.options)
                return tasks.relabel(kept, numbering, planned.label_dtype)

            seconds, _ = least_cpu(both, repeats)
            whole_share = whole_seconds * chunk**3 / image.size
            rows.append((chunk, halo, planned.halo, np.prod(plan.block_shape) / chunk**3, seconds / whole_share))
            progress(f"inner chunk {chunk}, halo {planned.halo}: {seconds / whole_share:.2f} x")
    return rows


def cpu_section(side, whole_seconds, rows, inner):
    lines = [
        f"Volume {side}³ uint16 (synthetic blobs with noise), in memory; the whole-array call with one "
        f"thread takes {whole_seconds:.1f} s of CPU (the least of 3 runs, as for each row). Chunked: "
        "`zub_srm_dask.segment` with the first pass "
        "kept (the default), on the synchronous scheduler (one thread, no cluster).",
        "",
        "| chunks | halo | chunked CPU s | × the whole-array call | agreement F |",
        "|---:|---|---:|---:|---:|",
    ]
    for chunk, asked, halo, seconds, ratio, agreed in rows:
        name = f"default ({halo})" if asked is None else str(halo)
        lines.append(f"| {chunk}³ | {name} | {seconds:.1f} | {ratio:.2f} | {agreed:.5f} |")
    lines += [
        "",
        f"One chunk with neighbours on every side (the {side}³ volume cut so that the chunk lies in its "
        "middle): its first pass kept and its labels numbered, against the whole-array call's CPU for "
        "as many voxels.",
        "",
        "| chunk | halo | block voxels / chunk voxels | × the whole-array call |",
        "|---:|---|---:|---:|",
    ]
    for chunk, asked, halo, segmented, ratio in inner:
        name = f"default ({halo})" if asked is None else str(halo)
        lines.append(f"| {chunk}³ | {name} | {segmented:.2f} | {ratio:.2f} |")
    return "\n".join(lines)


def stitch_input(array, **keywords):
    """(face pairs, edges kept, bytes of the face records, bytes of the stitch's input): the faces'
    records that the chunks send, against the nodes and edges the one stitch task receives once
    each face is reduced beside its chunks (pickled sizes)."""
    import pickle

    from dask.threaded import get

    import zub_srm_dask

    graph = dict(zub_srm_dask.prepare(array, **keywords).numbering().__dask_graph__())

    def keys(prefix):
        return [key for key in graph if isinstance(key, tuple) and key[0].startswith(prefix)]

    summaries, nodes, edges = get(
        graph, [keys("zub-srm-summary-"), keys("zub-srm-nodes-"), keys("zub-srm-face-")], num_workers=4
    )
    pairs = sum(len(face["values"]) for summary in summaries for face in summary["faces"] if face["high"])
    records = sum(len(pickle.dumps(summary["faces"], protocol=5)) for summary in summaries)
    received = len(pickle.dumps(nodes, protocol=5)) + len(pickle.dumps(edges, protocol=5))
    return pairs, sum(len(edge["codes"]) for edge in edges), records, received


def stitch_rows(cases, plan):
    rows = []
    for case in cases:
        import dask.array as da

        picture, _ = phantom(case.kind, case.shape, case.seed)
        image = noisy_image(picture, Condition(case.kind, "gauss", 15, "u8"), case.seed)
        side = case.chunk_sides[len(case.chunk_sides) // 2]
        array = da.from_array(image, chunks=side)
        rows.append((f"{case.name}, chunks {side}", *stitch_input(array, Q=case.Q, min_size=case.min_size)))
    volume = synthetic_volume(plan.side, plan.chunk)
    rows.append((f"{plan.side}³ uint16 volume, chunks {plan.chunk}³", *stitch_input(volume, halo=plan.halo)))
    return rows


# A volume of 10^12 voxels, 10^4 on each side, in chunks of 256³: its faces' area.
PETAVOXEL_SIDE, PETAVOXEL_CHUNK = 10**4, 256


def stitch_section(rows):
    body = [
        (name, str(pairs), str(kept), f"{records / pairs:.1f}", f"{received / pairs:.3f}")
        for name, pairs, kept, records, received in rows
    ]
    worst = max(received / pairs for name, pairs, _, _, received in rows if not name.startswith("2-D"))
    face_pairs = 3 * (PETAVOXEL_SIDE // PETAVOXEL_CHUNK) * PETAVOXEL_SIDE**2
    return "\n".join(
        [
            "The stitch is one task. Each face is first reduced beside its two chunks to the edges that can "
            "change the result (up to the first join between two labels; the lowest kept-apart pair for the "
            "minimum size); the stitch receives those and the statistics of the regions on faces:",
            "",
            table(
                ["case (defaults)", "face pairs", "edges kept", "face records B/pair", "stitch input B/pair"],
                body,
                "lrrrr",
            ),
            "",
            f"A volume of 10^12 voxels ({PETAVOXEL_SIDE}³) in {PETAVOXEL_CHUNK}³ chunks has {face_pairs:.2e} face "
            f"pairs: at the worst 3-D rate above ({worst:.3f} B/pair) the stitch task receives "
            f"{face_pairs * worst / 2**30:.1f} GiB, and holds about as much again while it sorts the edges and "
            "joins the nodes. It grows with the number of regions that meet at faces (at most the faces' area), "
            "not with the volume: noisy data at a small Q, with many small regions on faces, is its limit.",
        ]
    )


def client_peak(side, chunk, halo):
    """In a fresh process: the client's peak resident size for a volume of side³."""
    import subprocess

    code = (
        f"import chunked, zub_srm_dask; from zub_srm_dask import cluster\n"
        f"with cluster.local_cluster(cluster.ClusterSize(2, 4 * 2**30)) as client:\n"
        f"    labels = zub_srm_dask.segment(chunked.synthetic_volume({side}, {chunk}), halo={halo})\n"
        f"    client.compute(labels.max()).result()\n"
        f"print(chunked.worker_peak_bytes())\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=str(Path(__file__).parent)
    )
    return int(done.stdout.split()[-1])


def speed_section(plan, whole_seconds, rows, breakdown, memory, block, clients):
    by = {(name, workers): seconds for name, workers, seconds in rows}
    lines = [
        f"Volume {plan.side}³ uint16 (synthetic blobs with noise, made chunk by chunk), chunks {plan.chunk}³, "
        f"halo {plan.halo}; the whole-array call takes {whole_seconds:.1f} s in the same run.",
        "",
    ]
    body = []
    for workers in plan.workers:
        kept = by[("chunked, first pass kept", workers)]
        alone = by[("same chunks, independently", workers)]
        speedup = by[("chunked, first pass kept", plan.workers[0])] / kept
        alone_speedup = by[("same chunks, independently", plan.workers[0])] / alone
        body.append(
            (
                str(workers),
                f"{kept:.1f}",
                f"{speedup:.2f}",
                f"{alone:.1f}",
                f"{alone_speedup:.2f}",
                f"{speedup / alone_speedup:.2f}",
                f"{whole_seconds / kept:.2f}",
            )
        )
    lines.append(
        table(
            [
                "workers",
                "chunked s",
                "speed-up",
                "independent chunks s",
                "speed-up",
                "ratio",
                "whole-array s / chunked s",
            ],
            body,
            "rrrrrrr",
        )
    )
    lines += ["", "One worker, seconds of compute per kind of task, and the worker's peak resident size:", ""]
    body = []
    for name, parts in breakdown.items():
        chunk_work = parts["first pass"] + parts["first pass (summaries)"]
        body.append(
            (
                name,
                f"{chunk_work:.1f}",
                f"{parts['stitch']:.2f}",
                f"{parts['labels']:.1f}",
                f"{100 * parts['stitch'] / max(chunk_work, 1e-9):.1f} %",
                f"{memory[name] / 2**20:.0f}",
            )
        )
    lines.append(
        table(
            [
                "variant",
                "first pass s",
                "stitch s (faces and the one task)",
                "labels s",
                "stitch / first pass",
                "peak RSS MiB",
            ],
            body,
            "lrrrrr",
        )
    )
    from zub_srm_dask import cluster

    budget = cluster.worker_bytes(block, np.dtype(np.uint16).itemsize)
    lines += [
        "",
        f"Budget per worker, as zub_srm_dask.cluster.worker_bytes sizes workers: {budget / 2**20:.0f} MiB "
        f"({block} voxels per block).",
        "",
        "Client peak resident size (a fresh process, 2 workers): "
        + ", ".join(f"{side}³: {peak / 2**20:.0f} MiB" for side, peak in clients)
        + ".",
    ]
    return "\n".join(lines)


def main(argv):
    parser = argument_parser(__doc__, "tiny phantoms and volume: a smoke run in seconds")
    parser.add_argument(
        "--large",
        type=Path,
        metavar="DIR",
        help="only the larger-than-memory run, its files in DIR (deleted afterwards), its figures to "
        "chunked_large.json for the report",
    )
    parser.add_argument("--large-shape", type=int, nargs=3, default=(1536, 2048, 2048), metavar=("Z", "Y", "X"))
    parser.add_argument("--large-chunk", type=int, default=256)
    parser.add_argument("--large-workers", type=int, default=4)
    parser.add_argument("--large-memory-gib", type=float, default=7.45, help="for all the workers (7.45 GiB = 8 GB)")
    parser.add_argument(
        "--cpu",
        type=int,
        metavar="SIDE",
        help="only the chunked path's CPU per voxel against the whole-array call's, on a volume of SIDE³",
    )
    args = parser.parse_args(argv)
    if args.cpu:
        chunk = FULL_SPEED.chunk
        print(cpu_section(args.cpu, *cpu_rows(args.cpu, (chunk, 2 * chunk), CPU_HALOS)))
        return
    if args.large:
        plan = chunked_large.LargePlan(
            tuple(args.large_shape), args.large_chunk, args.large_workers, int(args.large_memory_gib * 2**30)
        )
        print(chunked_large.section(chunked_large.run(plan, args.large)))
        return
    run = Run(__file__, argv)
    cases, variants, speed = (
        (QUICK_QUALITY, QUICK_VARIANTS, QUICK_SPEED) if args.quick else (FULL_QUALITY, VARIANTS, FULL_SPEED)
    )
    quality = quality_section(quality_rows(cases, variants))
    stitch_text = stitch_section(stitch_rows(cases, speed))
    clients = [(side, client_peak(side, speed.chunk, speed.halo)) for side in speed.client_sides]
    speed_text = speed_section(speed, *speed_rows(speed), clients)
    cpu_text = cpu_section(speed.side, *cpu_rows(speed.side, (speed.chunk, 2 * speed.chunk), CPU_HALOS))
    header = run.header(
        "Chunked segmentation on Dask",
        "threads scheduler (4 threads) for quality, LocalClusters of single-threaded worker processes for speed",
    )
    report = "\n\n".join(
        [
            header,
            "## Seams and quality",
            QUALITY_NOTE,
            quality,
            "## Speed and memory",
            speed_text,
            "## CPU per voxel",
            cpu_text,
            "## The stitch's input",
            stitch_text,
            "## Larger than memory",
            chunked_large.section(chunked_large.stored()),
        ]
    )
    publish(report + "\n", args.output)


QUALITY_NOTE = (
    "Of the neighbour pairs whose truth is one region: the share split at chunk faces, at mid-chunk "
    "planes, and the excess; beside it the share split at the faces less the whole-array call's share "
    "at the same planes (the seam itself: with few large regions the excess of faces over mid-chunk "
    "planes varies from plane to plane even for the whole-array call); F = 1 − adapted Rand error "
    "against the truth; agreement = the same F of "
    'the chunked labels against the whole-array call\'s. "whole array" rows: the whole-array call '
    'measured at the same planes. "map_blocks, no stitch": each chunk segmented on its own, labels '
    "offset per chunk."
)

if __name__ == "__main__":
    main(sys.argv[1:])
