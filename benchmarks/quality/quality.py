"""Scores zub_srm's segmentations against scikit-image's on phantoms with known regions.

    python benchmarks/quality/quality.py --output benchmarks/reports/QUALITY.md

prints a Markdown report, writes it to --output and a plot of F per condition beside it.
The phantoms are built from seeds; nothing is read or downloaded. Worker processes run the
phantoms in parallel.

    python benchmarks/quality.py --real-images [--sam] --output benchmarks/REAL_IMAGES.md

runs the real-image tier instead: annotated images that a library ships (real_images.py says
which, and which are held out), and SAM as an optional peer.
"""

import multiprocessing
import os
import pickle
import statistics
import sys
import time
from dataclasses import dataclass, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from common import Run, argument_parser, image_link, plot_path, progress, publish
from conditions import Condition
from grids import FULL_GRIDS, QUICK_GRIDS
from quality_report import Findings, plot_quality, report_markdown
from selection import COLUMNS, Trials
from trials import Job, TimingJob, run_job, run_timing_job

PLOT_NAME = "quality_F.png"

# The peers' libraries would each start a thread per core in every worker.
SINGLE_THREADED = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


@dataclass(frozen=True)
class Plan:
    conditions: tuple
    seeds: dict  # phantom kind -> seeds
    shapes: dict  # phantom kind -> shape
    grids: object
    timing_seeds: int  # the first seeds of each condition are timed again
    timing_repeats: int
    timing_workers: int
    workers: int  # scoring processes unless --jobs says otherwise

    def jobs(self):
        """3-D first: they take longest, so the 2-D jobs fill in around them."""
        ordered = sorted(self.conditions, key=lambda c: -c.ndim)
        return [
            Job(condition, seed, self.shapes[condition.kind], self.grids)
            for condition in ordered
            for seed in self.seeds[condition.kind]
        ]


def gauss(kind, sigma, storage):
    return Condition(kind, "gauss", sigma, storage)


FULL_PLAN = Plan(
    conditions=tuple(
        [gauss("cells", sigma, storage) for storage in ("u8", "u16", "12-bit") for sigma in (5, 15, 30)]
        + [
            Condition("cells", "poisson", 0, "u8"),
            Condition("cells", "blur", 15, "u8"),
            Condition("cells", "gradient", 5, "u8"),
            gauss("blobs", 15, "u8"),
            gauss("spheres", 15, "u8"),
        ]
    ),
    seeds={"cells": range(20), "blobs": range(8), "spheres": range(8)},
    shapes={"cells": (512, 512), "blobs": (128,) * 3, "spheres": (128,) * 3},
    grids=FULL_GRIDS,
    timing_seeds=3,
    timing_repeats=3,
    timing_workers=4,
    workers=os.cpu_count() or 1,
)

QUICK_PLAN = Plan(
    conditions=(
        gauss("cells", 15, "u8"),
        gauss("cells", 15, "u16"),
        gauss("cells", 15, "12-bit"),
        Condition("cells", "gradient", 5, "u8"),
        gauss("blobs", 15, "u8"),
    ),
    seeds={"cells": range(4), "blobs": range(2)},
    shapes={"cells": (64, 64), "blobs": (24,) * 3},
    grids=QUICK_GRIDS,
    timing_seeds=1,
    timing_repeats=1,
    timing_workers=2,
    workers=2,
)


def parse_args(argv):
    parser = argument_parser(__doc__, "tiny phantoms, small grids: a smoke run in seconds", PLOT_NAME)
    parser.add_argument(
        "--real-images",
        action="store_true",
        help="run the real-image tier instead (benchmarks/real_images.py: --quick, --output, --sam, --measurements)",
    )
    parser.add_argument("--jobs", type=int, help="worker processes (default: one per core, 2 with --quick)")
    parser.add_argument(
        "--conditions",
        help="only the conditions whose name holds one of these comma-separated words, e.g. "
        '"Poisson,blur" (a fast loop; the report leaves out what it lacks)',
    )
    parser.add_argument("--seeds", type=int, help="only the first SEEDS phantoms of each kind")
    parser.add_argument(
        "--measurements",
        type=Path,
        help="keep the scores and times in this file (pickle), and if it exists, report from it "
        "without measuring again",
    )
    return parser.parse_args(argv)


def narrowed(plan, conditions, seeds):
    """The plan with only the conditions named by a word of `conditions`, and the first
    `seeds` phantoms of each kind."""
    if conditions:
        words = [word.strip() for word in conditions.split(",") if word.strip()]
        kept = tuple(c for c in plan.conditions if any(word in c.name for word in words))
        if not kept:
            raise SystemExit(f"no condition's name holds any of {words}")
        plan = replace(plan, conditions=kept)
    if seeds:
        plan = replace(plan, seeds={kind: range_[:seeds] for kind, range_ in plan.seeds.items()})
    return plan


def map_jobs(function, jobs, workers, what):
    """function over jobs in `workers` processes (in this one for 1), in any order."""
    if workers <= 1:
        return [function(job) for job in jobs]
    os.environ.update(SINGLE_THREADED)
    results = []
    started = time.perf_counter()
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        for done, result in enumerate(pool.imap_unordered(function, jobs), start=1):
            results.append(result)
            if done % max(1, len(jobs) // 10) == 0 or done == len(jobs):
                progress(f"  {what}: {done}/{len(jobs)} in {time.perf_counter() - started:.0f} s")
    return results


def score_all(plan, workers):
    jobs = plan.jobs()
    progress(f"scoring {len(jobs)} phantom images in {workers} processes")
    return Trials([trial for trials in map_jobs(run_job, jobs, workers, "images") for trial in trials])


def time_best_settings(plan, trials, workers):
    """Each column's best setting per condition, timed side by side on the condition's first
    phantoms: {(condition, setting): the median over those phantoms of its median seconds}."""
    jobs = []
    for condition in trials.conditions:
        settings = tuple(dict.fromkeys(best.setting for column in COLUMNS if (best := trials.best(condition, column))))
        jobs += [
            TimingJob(condition, seed, plan.shapes[condition.kind], settings, plan.timing_repeats)
            for seed in trials.seeds(condition)[: plan.timing_seeds]
        ]
    progress(f"timing {len(jobs)} images in {workers} processes")
    gathered = {}
    for medians in map_jobs(run_timing_job, jobs, workers, "timed"):
        for key, seconds in medians.items():
            gathered.setdefault(key, []).append(seconds)
    return {key: statistics.median(values) for key, values in gathered.items()}


def measure(plan, workers, run):
    """(trials, timings, the report's header) of a run of the plan."""
    trials = score_all(plan, workers)
    timing_workers = min(workers, plan.timing_workers)
    seconds = time_best_settings(plan, trials, timing_workers)
    phantoms = ", ".join(
        f"{kind} {len(seeds)} × {'×'.join(map(str, plan.shapes[kind]))}" for kind, seeds in plan.seeds.items()
    )
    header = run.header(
        "zub_srm segmentation quality",
        f"{workers} worker processes score, {timing_workers} time; phantoms per condition: {phantoms}",
    )
    return trials, seconds, header


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if "--real-images" in argv:
        import real_images

        return real_images.main([word for word in argv if word != "--real-images"])
    args = parse_args(argv)
    plan = narrowed(QUICK_PLAN if args.quick else FULL_PLAN, args.conditions, args.seeds)
    if args.measurements and args.measurements.exists():
        with open(args.measurements, "rb") as kept:
            trials, seconds, header = pickle.load(kept)
    else:
        trials, seconds, header = measure(plan, max(1, args.jobs or plan.workers), Run(__file__, argv))
        if args.measurements:
            with open(args.measurements, "wb") as kept:
                pickle.dump((trials, seconds, header), kept)
    findings = Findings(trials, seconds)
    path = plot_path(args, PLOT_NAME)
    if path:
        plot_quality(findings, path)
        header += "\n\n" + image_link("F per condition and method", path, args.output)
    publish(report_markdown(header, findings, plan.grids), args.output)


if __name__ == "__main__":
    main()
