"""Times zub_srm against its peers and floors, across sizes and pixel types, and writes the speed report.

    python benchmarks/speed/run.py --output benchmarks/reports/RESULTS.md [--builds FILE]

prints a Markdown report, writes it to --output and a plot of time per pixel beside it; about
half an hour (`--quick`: a few minutes on small images). The report holds the targets; the growth
of zub_srm's time per pixel with size for uint8, uint16 and float32, OpenCV's watershed pipeline
and the floors (a copy into int32, scipy.ndimage.label) and threads=, all side by side in one
process per size, alternating; the phase split of a call (phase_split.cpp, built with $CXX or
g++); memory and the scikit-image and higra peers, each method on each image in a fresh
process; and the build comparison that `compare_builds.py --save FILE` saved, given as
`--builds FILE`. Optional peers that are not installed (OpenCV, higra) are skipped, with a
line saying so.
"""

import functools
import importlib.util
import itertools
import json
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
import side_by_side
from cases import DTYPES, FULL_SIZES, QUICK_SIZES, benchmark_cases, build_image
from common import Run, argument_parser, image_link, plot_path, progress, publish
from measure import measure_in_fresh_process, memory_floor_seconds
from peers import OPTIONAL_PEER_MODULES, PeerParameters
from phases import split_phases
from speed_report import (
    COMPARED_THREADS,
    THREADS_DTYPES,
    Measured,
    Results,
    SideBySide,
    plot_time_per_megapixel,
    report_markdown,
)

PLOT_NAME = "time_per_megapixel.png"
# Rounds of a side-by-side job by pixel count: more on small images, whose rounds are short.
ROUNDS_BY_PIXELS = ((1_100_000, 7), (17_000_000, 5), (float("inf"), 3))
QUICK_ROUNDS = 3
PHASE_SIDES = {"full": (512, 4096), "quick": (256, 512)}
PHASE_CALLS = {"full": 9, "quick": 3}


def parse_args(argv):
    parser = argument_parser(__doc__, "small images, a few minutes: a smoke run", PLOT_NAME)
    parser.add_argument("--repeats", type=int, help="warm runs per method and image (default 5, or 1 with --quick)")
    parser.add_argument("--rounds", type=int, help="rounds of each side-by-side job (default: 7 to 3 by size)")
    parser.add_argument("--skip-peers", action="store_true", help="no scikit-image or higra peers")
    parser.add_argument("--builds", type=Path, help="the JSON file compare_builds.py --save wrote, for the report")
    parser.add_argument(
        "--budget",
        type=float,
        default=60.0,
        help="seconds a method may spend on one image before it stops repeating (default 60)",
    )
    args = parser.parse_args(argv)
    args.repeats = max(1, args.repeats if args.repeats is not None else 1 if args.quick else 5)
    return args


def missing_peers():
    """The optional peers whose module is not installed."""
    return {peer for peer, module in OPTIONAL_PEER_MODULES.items() if importlib.util.find_spec(module) is None}


def side_rounds(pixels, args):
    if args.rounds:
        return args.rounds
    if args.quick:
        return QUICK_ROUNDS
    return next(rounds for most, rounds in ROUNDS_BY_PIXELS if pixels <= most)


def run_side_by_side(args, sizes, results, missing):
    """One fresh process per size: zub_srm on each type, OpenCV (2-D), the floors, and threads= at the
    target sizes."""
    targets = {(sizes.target_side,) * 2, (sizes.target_volume_side,) * 3}
    shapes = [(side,) * 2 for side in sizes.growth_sides] + [(side,) * 3 for side in sizes.growth_volume_sides]
    for shape in shapes:
        job = {
            "shape": list(shape),
            "dtypes": list(DTYPES),
            "rounds": side_rounds(int(np.prod(shape)), args),
            "opencv": len(shape) == 2 and "opencv" not in missing,
            "floors": True,
            "threads": {dtype: [COMPARED_THREADS] for dtype in THREADS_DTYPES} if shape in targets else {},
        }
        progress(f"side by side {'×'.join(map(str, shape))}, {job['rounds']} rounds")
        outcome = measure_in_fresh_process(job, side_by_side.__file__)
        if "error" in outcome:
            progress(f"  failed: {outcome['error']}")
            results.skipped.append(f"side by side {'×'.join(map(str, shape))}: failed: {outcome['error']}")
        results.side_by_side[shape] = SideBySide(shape, outcome)


def run_cases(args, sizes, results, missing):
    # What every job of the run shares; see measure.repeat_times.
    job = {"repeats": args.repeats, "budget_seconds": args.budget, "min_timed_seconds": 0.0 if args.quick else 0.5}
    peer_parameters = None if args.skip_peers else PeerParameters()
    with tempfile.TemporaryDirectory(prefix="zub_srm_benchmark_") as folder:
        for _, group in itertools.groupby(benchmark_cases(sizes), key=lambda case: (case.content, case.shape)):
            measure_group(list(group), folder, job, results, peer_parameters, missing)


def measure_group(group, folder, job, results, peer_parameters, missing):
    """zub_srm on each pixel type of one image back to back, then the peers on its uint8 image."""
    shape = group[0].shape
    progress(f"{group[0].content} {'×'.join(map(str, shape))} ({group[0].pixels / 1e6:.3g} MP)")
    if shape not in results.floors:
        results.floors[shape] = memory_floor_seconds(shape, job["repeats"])
    paths = [os.path.join(folder, f"{case.name.replace(' ', '_')}.npy") for case in group]
    for case, path in zip(group, paths):
        np.save(path, build_image(case))
    srm_rows = [measure_method(case, "zub_srm", {"Q": case.Q}, path, job) for case, path in zip(group, paths)]
    results.measured += srm_rows
    for case, path, srm in zip(group, paths, srm_rows):
        if srm.ok and peer_parameters:
            for peer in (peer for peer in case.peers if peer not in missing):
                params = peer_parameters.choose(
                    peer, case.pixels, srm.outcome["regions"], functools.partial(np.load, path)
                )
                row = measure_method(case, peer, params, path, job)
                if row.ok:
                    peer_parameters.measured(peer, case.pixels, params, row.outcome["regions"])
                results.measured.append(row)
        os.remove(path)


def measure_method(case, method, params, image_path, job):
    outcome = measure_in_fresh_process({**job, "image": image_path, "method": method, "params": params})
    row = Measured(case, method, params, outcome)
    progress(
        f"  {method} {case.dtype}: "
        + (f"{row.seconds:.3g} s, {outcome['regions']} regions" if row.ok else outcome["error"])
    )
    return row


def run_benchmark(args, sizes):
    results = Results()
    missing = missing_peers()
    for peer in sorted(missing):
        results.skipped.append(f"{peer}: its module `{OPTIONAL_PEER_MODULES[peer]}` is not installed")
    if args.skip_peers:
        results.skipped.append("the scikit-image and higra peers: --skip-peers")
    run_side_by_side(args, sizes, results, missing)
    kind = "quick" if args.quick else "full"
    progress("phase split")
    results.phases = split_phases(PHASE_SIDES[kind], PHASE_CALLS[kind])
    if results.phases.problem:
        results.skipped.append(f"the phase split: {results.phases.problem}")
    run_cases(args, sizes, results, missing)
    if args.builds:
        results.builds = json.loads(args.builds.read_text())
    else:
        results.skipped.append("the build comparison: no --builds file given")
    return results


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    sizes = QUICK_SIZES if args.quick else FULL_SIZES
    run = Run(__file__, argv)
    results = run_benchmark(args, sizes)
    header = run.header(
        "zub_srm benchmark",
        f"{args.repeats} warm run{'' if args.repeats == 1 else 's'} per method and image in the cases, "
        f"within {args.budget:g} s each. The machine is shared with other work (the load averages above): "
        "ratios come from side-by-side rounds in one process, and single times may carry that load. "
        "The build comparison is its own command, `compare_builds.py`, whose saved JSON this report "
        f"includes ({'--builds ' + str(args.builds) if args.builds else 'none given'})",
    )
    path = plot_path(args, PLOT_NAME)
    if path:
        plot_time_per_megapixel(results, path)
        header += "\n\n" + image_link("time per pixel against size", path, args.output)
    publish(report_markdown(header, results, sizes), args.output)


if __name__ == "__main__":
    main()
