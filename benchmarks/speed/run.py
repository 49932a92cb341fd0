"""Times zub_srm against scikit-image's segmentations and the memory floor.

    python benchmarks/speed/run.py --output benchmarks/reports/RESULTS.md

prints a Markdown report, writes it to --output and a plot of time per megapixel beside it.
Each method runs on each image in a fresh process.
"""

import functools
import itertools
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from cases import FULL_SIZES, QUICK_SIZES, benchmark_cases, build_image
from common import Run, argument_parser, image_link, plot_path, progress, publish
from measure import measure_in_fresh_process, memory_floor_seconds
from peers import PeerParameters
from speed_report import Measured, Results, plot_time_per_megapixel, report_markdown

PLOT_NAME = "time_per_megapixel.png"


def parse_args(argv):
    parser = argument_parser(__doc__, "small images, no 16 MP or 256³, one repeat: a smoke run", PLOT_NAME)
    parser.add_argument("--repeats", type=int, help="warm runs per method and image (default 5, or 1 with --quick)")
    parser.add_argument("--skip-peers", action="store_true", help="time zub_srm only")
    parser.add_argument(
        "--budget",
        type=float,
        default=60.0,
        help="seconds a method may spend on one image before it stops repeating (default 60)",
    )
    args = parser.parse_args(argv)
    args.repeats = max(1, args.repeats if args.repeats is not None else 1 if args.quick else 5)
    return args


def run_benchmark(args, sizes):
    # What every job of the run shares; see measure.repeat_times.
    job = {"repeats": args.repeats, "budget_seconds": args.budget, "min_timed_seconds": 0.0 if args.quick else 0.5}
    results = Results()
    peer_parameters = None if args.skip_peers else PeerParameters()
    with tempfile.TemporaryDirectory(prefix="zub_srm_benchmark_") as folder:
        for _, group in itertools.groupby(benchmark_cases(sizes), key=lambda case: (case.content, case.shape)):
            measure_group(list(group), folder, job, results, peer_parameters)
    return results


def measure_group(group, folder, job, results, peer_parameters):
    """zub_srm on each pixel type of one image back to back, so that their ratios share the
    state of the machine, then the peers."""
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
            for peer in case.peers:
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


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    sizes = QUICK_SIZES if args.quick else FULL_SIZES
    run = Run(__file__, argv)
    results = run_benchmark(args, sizes)
    header = run.header(
        "zub_srm benchmark",
        f"{args.repeats} warm run{'' if args.repeats == 1 else 's'} per "
        f"method and image, within {args.budget:g} s each",
    )
    path = plot_path(args, PLOT_NAME)
    if path:
        plot_time_per_megapixel(results, path)
        header += "\n\n" + image_link("time per megapixel against size", path, args.output)
    publish(report_markdown(header, results, sizes), args.output)


if __name__ == "__main__":
    main()
