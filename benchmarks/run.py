"""Times zub_srm against scikit-image's segmentations and the memory floor.

    python benchmarks/run.py --output benchmarks/RESULTS.md

prints a markdown report, writes it to --output and a plot of time per
megapixel beside it. Each method runs on each image in a fresh process.
"""

import argparse
import itertools
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

import numpy as np

from cases import FULL_SIZES, QUICK_SIZES, benchmark_cases, build_image
from machine import cpu_model
from measure import measure_in_fresh_process, memory_floor_seconds
from peers import PeerParameters
from report import (Measured, Results, plot_time_per_megapixel, report_markdown,
                    speed_targets)

# What the segmenter keeps per pixel while it runs, in bytes.
WORKING_SET_BYTES_PER_PIXEL = {2: 40, 3: 48}
PLOT_NAME = "time_per_megapixel.png"


@dataclass(frozen=True)
class Settings:
    repeats: int
    budget_seconds: float
    min_timed_seconds: float
    skip_peers: bool


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="small images, no 16 MP or 256³, one repeat: a smoke run")
    parser.add_argument("--repeats", type=int, help="warm runs per method and image "
                        "(default 5, or 1 with --quick)")
    parser.add_argument("--skip-peers", action="store_true", help="time zub_srm only")
    parser.add_argument("--budget", type=float, default=60.0,
                        help="seconds a method may spend on one image before it stops "
                             "repeating (default 60)")
    parser.add_argument("--output", type=Path, help="also write the report to this file")
    parser.add_argument("--plot", type=Path,
                        help=f"where to write the plot (default: {PLOT_NAME} beside --output)")
    return parser.parse_args(argv)


def settings_from(args):
    repeats = args.repeats if args.repeats is not None else (1 if args.quick else 5)
    return Settings(repeats=max(1, repeats), budget_seconds=args.budget,
                    min_timed_seconds=0.0 if args.quick else 0.5, skip_peers=args.skip_peers)


def progress(message):
    print(message, file=sys.stderr, flush=True)


# ---- the run ----

def save_image(case, folder):
    path = os.path.join(folder, f"{case.name.replace(' ', '_')}.npy")
    np.save(path, build_image(case))
    return path


def measure_method(case, method, params, image_path, settings):
    job = {"image": image_path, "method": method, "params": params,
           "repeats": settings.repeats, "budget_seconds": settings.budget_seconds,
           "min_timed_seconds": settings.min_timed_seconds}
    row = Measured(case, method, params, measure_in_fresh_process(job))
    status = f"{row.seconds:.3g} s, {row.outcome['regions']} regions" if row.ok \
        else row.outcome["error"]
    progress(f"  {method} {case.dtype}: {status}")
    return row


def measure_peers(case, srm, image_path, settings, parameters):
    """The case's peers, asked for as many regions as zub_srm found."""
    regions = srm.outcome["regions"]
    rows = []
    for peer in case.peers:
        params = parameters.choose(peer, case.pixels, regions, lambda: np.load(image_path))
        row = measure_method(case, peer, params, image_path, settings)
        if row.ok:
            parameters.measured(peer, case.pixels, params, row.outcome["regions"])
        rows.append(row)
    return rows


def run_benchmark(sizes, settings):
    results = Results()
    peer_parameters = None if settings.skip_peers else PeerParameters()
    with tempfile.TemporaryDirectory(prefix="zub_srm_benchmark_") as folder:
        for group in same_image_groups(benchmark_cases(sizes)):
            measure_group(group, folder, settings, results, peer_parameters)
    return results


def same_image_groups(cases):
    """Runs of consecutive cases with the same content and shape, one per pixel type."""
    return [list(group) for _, group in
            itertools.groupby(cases, key=lambda case: (case.content, case.shape))]


def measure_group(group, folder, settings, results, peer_parameters):
    """zub_srm on each pixel type of one image back to back, so that their
    ratios share the state of the machine, then the peers."""
    shape = group[0].shape
    progress(f"{group[0].content} {'×'.join(map(str, shape))} ({group[0].pixels / 1e6:.3g} MP)")
    if shape not in results.floors:
        results.floors[shape] = memory_floor_seconds(
            WORKING_SET_BYTES_PER_PIXEL[len(shape)] * group[0].pixels, settings.repeats)
    paths = [save_image(case, folder) for case in group]
    srm_rows = [measure_method(case, "zub_srm", {"Q": case.Q}, path, settings)
                for case, path in zip(group, paths)]
    results.measured += srm_rows
    for case, path, srm in zip(group, paths, srm_rows):
        if srm.ok and peer_parameters:
            results.measured += measure_peers(case, srm, path, settings, peer_parameters)
        os.remove(path)


# ---- the report's header ----

def version(package):
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return "not installed"


def git_revision():
    try:
        done = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=Path(__file__).parent,
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def module_builds(results):
    """The zub_srm build that ran, or each build with the cases it ran when the
    module was reinstalled during the run."""
    cases_by_build = {}
    for row in results.measured:
        if row.ok and row.outcome.get("module"):
            cases_by_build.setdefault(row.outcome["module"], []).append(row.case.name)
    if len(cases_by_build) == 1:
        return next(iter(cases_by_build))
    if not cases_by_build:
        return "unknown build"
    return "**reinstalled during the run**: " + "; ".join(
        f"{build} for {case_range(names)}" for build, names in cases_by_build.items())


def case_range(names):
    return names[0] if len(names) == 1 else f"{names[0]} to {names[-1]}"


def header_lines(command, results, settings, started, seconds, load_at_start):
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return [
        "# zub_srm benchmark",
        "",
        f"Command: `{command}`",
        "",
        f"- Machine: {cpu_model()}, {os.cpu_count()} logical cores ({usable} usable by this "
        f"process); load average over a minute {load_at_start:.2f} at the start, "
        f"{os.getloadavg()[0]:.2f} at the end",
        f"- Python {platform.python_version()}, NumPy {np.__version__}, "
        f"scikit-image {version('scikit-image')}",
        f"- zub_srm {version('zub_srm')} ({module_builds(results)}), source tree {git_revision()}",
        f"- Run: started {started}, took {seconds / 60:.1f} minutes; {settings.repeats} warm "
        f"run{'' if settings.repeats == 1 else 's'} per method and image, within "
        f"{settings.budget_seconds:g} s each",
    ]


# ---- entry point ----

def plot_path(args):
    if args.plot:
        return args.plot
    return args.output.parent / PLOT_NAME if args.output else None


def write_plot(results, path):
    try:
        plot_time_per_megapixel(results, path)
    except ImportError as error:
        progress(f"no plot: {error}")
        return False
    return True


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    settings = settings_from(args)
    sizes = QUICK_SIZES if args.quick else FULL_SIZES
    command = shlex.join(["python", sys.argv[0], *argv])

    started, start = time.strftime("%Y-%m-%d %H:%M"), time.perf_counter()
    load_at_start = os.getloadavg()[0]
    results = run_benchmark(sizes, settings)
    header = header_lines(command, results, settings, started, time.perf_counter() - start,
                          load_at_start)

    path = plot_path(args)
    if path and write_plot(results, path):
        relative = os.path.relpath(path, args.output.parent) if args.output else str(path)
        header += ["", f"![time per megapixel against size]({relative})"]
    report = report_markdown(header, speed_targets(results, sizes), results,
                             WORKING_SET_BYTES_PER_PIXEL)
    print(report)
    if args.output:
        args.output.write_text(report)


if __name__ == "__main__":
    main()
