"""Scores zub_srm's segmentations against scikit-image's on phantoms with known regions.

    python benchmarks/quality.py --output benchmarks/QUALITY.md

prints a markdown report, writes it to --output and a plot of F per
condition beside it. The phantoms are built from seeds; nothing is read
or downloaded. Worker processes run the phantoms in parallel.
"""

import argparse
import os
import pickle
import platform
import shlex
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from conditions import Condition
from contenders import FULL_GRIDS, QUICK_GRIDS
from quality_report import Findings, plot_quality, report_markdown
from selection import COLUMNS, Trials
from trials import Job, TimingJob, run_job, run_timing_job

PLOT_NAME = "quality_F.png"

# The peers' libraries would each start a thread per core in every worker.
SINGLE_THREADED = {name: "1" for name in
                   ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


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
        return [Job(condition, seed, self.shapes[condition.kind], self.grids)
                for condition in ordered for seed in self.seeds[condition.kind]]


def gauss(kind, sigma, storage):
    return Condition(kind, "gauss", sigma, storage)


FULL_PLAN = Plan(
    conditions=tuple(
        [gauss("cells", sigma, storage) for storage in ("u8", "u16", "12-bit")
         for sigma in (5, 15, 30)]
        + [Condition("cells", "poisson", 0, "u8"), Condition("cells", "blur", 15, "u8"),
           gauss("blobs", 15, "u8"), gauss("spheres", 15, "u8")]),
    seeds={"cells": range(20), "blobs": range(8), "spheres": range(8)},
    shapes={"cells": (512, 512), "blobs": (128,) * 3, "spheres": (128,) * 3},
    grids=FULL_GRIDS,
    timing_seeds=3,
    timing_repeats=3,
    timing_workers=4,
    workers=os.cpu_count() or 1,
)

QUICK_PLAN = Plan(
    conditions=(gauss("cells", 15, "u8"), gauss("cells", 15, "u16"), gauss("cells", 15, "12-bit"),
                gauss("blobs", 15, "u8")),
    seeds={"cells": range(4), "blobs": range(2)},
    shapes={"cells": (64, 64), "blobs": (24,) * 3},
    grids=QUICK_GRIDS,
    timing_seeds=1,
    timing_repeats=1,
    timing_workers=2,
    workers=2,
)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="tiny phantoms, small grids: a smoke run in seconds")
    parser.add_argument("--jobs", type=int,
                        help="worker processes (default: one per core, 2 with --quick)")
    parser.add_argument("--output", type=Path, help="also write the report to this file")
    parser.add_argument("--measurements", type=Path,
                        help="keep the scores and times in this file (pickle), and if it "
                             "exists, report from it without measuring again")
    parser.add_argument("--plot", type=Path,
                        help=f"where to write the plot (default: {PLOT_NAME} beside --output)")
    return parser.parse_args(argv)


def progress(message):
    print(message, file=sys.stderr, flush=True)


# ---- the run ----

def map_jobs(function, jobs, workers, what):
    """function over jobs in `workers` processes (in this one for 1), in any order."""
    if workers <= 1:
        return [function(job) for job in jobs]
    import multiprocessing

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
    return Trials([trial for trials in map_jobs(run_job, jobs, workers, "images")
                   for trial in trials])


def time_best_settings(plan, trials, workers):
    """Each column's best setting per condition, timed side by side on the
    condition's first phantoms: {(condition, setting): median seconds}."""
    jobs = []
    for condition in trials.conditions:
        settings = tuple(dict.fromkeys(
            best.setting for column in COLUMNS if (best := trials.best(condition, column))))
        for seed in trials.seeds(condition)[:plan.timing_seeds]:
            jobs.append(TimingJob(condition, seed, plan.shapes[condition.kind], settings,
                                  plan.timing_repeats))
    progress(f"timing {len(jobs)} images in {workers} processes")
    return merge_timings(map_jobs(run_timing_job, jobs, workers, "timed"))


def merge_timings(per_job):
    """The median over a condition's timed phantoms of each setting's median."""
    gathered = {}
    for medians in per_job:
        for key, seconds in medians.items():
            gathered.setdefault(key, []).append(seconds)
    return {key: statistics.median(values) for key, values in gathered.items()}


# ---- the report's header ----

def header_lines(command, plan, workers, started, seconds, load_at_start, revision):
    from run import cpu_model, version

    import numpy

    pictures = {kind: f"{len(seeds)} × {'×'.join(map(str, plan.shapes[kind]))}"
                for kind, seeds in plan.seeds.items()}
    return [
        "# zub_srm segmentation quality",
        "",
        f"Command: `{command}`",
        "",
        f"- Machine: {cpu_model()}, {os.cpu_count()} logical cores; {workers} worker processes "
        f"score, {min(workers, plan.timing_workers)} time; load average over a minute "
        f"{load_at_start:.2f} at the start, {os.getloadavg()[0]:.2f} at the end",
        f"- Python {platform.python_version()}, NumPy {numpy.__version__}, SciPy "
        f"{version('scipy')}, scikit-image {version('scikit-image')}, zub_srm "
        f"{version('zub_srm')}, source tree {revision} at the start",
        f"- Run: started {started}, took {seconds / 60:.1f} minutes; phantoms per condition: "
        + ", ".join(f"{kind} {text}" for kind, text in pictures.items()),
    ]


# ---- entry point ----

def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    plan = QUICK_PLAN if args.quick else FULL_PLAN
    workers = max(1, args.jobs or plan.workers)
    command = shlex.join(["python", sys.argv[0], *argv])

    if args.measurements and args.measurements.exists():
        with open(args.measurements, "rb") as kept:
            trials, seconds, header = pickle.load(kept)
    else:
        from run import git_revision

        started, start = time.strftime("%Y-%m-%d %H:%M"), time.perf_counter()
        load_at_start, revision = os.getloadavg()[0], git_revision()
        trials = score_all(plan, workers)
        seconds = time_best_settings(plan, trials, min(workers, plan.timing_workers))
        header = header_lines(command, plan, workers, started, time.perf_counter() - start,
                              load_at_start, revision)
        if args.measurements:
            with open(args.measurements, "wb") as kept:
                pickle.dump((trials, seconds, header), kept)
    findings = Findings(trials, seconds)

    path = args.plot or (args.output.parent / PLOT_NAME if args.output else None)
    if path:
        plot_quality(findings, path)
        relative = os.path.relpath(path, args.output.parent) if args.output else str(path)
        header += ["", f"![F per condition and method]({relative})"]
    report = report_markdown(header, findings, plan.grids)
    print(report)
    if args.output:
        args.output.write_text(report)


if __name__ == "__main__":
    main()
