"""What Q="auto" costs over a call at the Q and statistical levels it picks, and where: the
noise estimate, the merge walk keeping the pairs its test refused, and the size walk that reads
contrast. Side by side for two builds, alternating, one process a build and round (the machine
is shared): medians over the rounds, with their ranges, of each process's best of N calls.

    python benchmarks/speed/auto_cost.py [--before FOLDER] [--rounds 5] [--calls 5]

--before puts another built zub_srm module (e.g. from ci/build-variant.sh, or a build folder of
an older tree) first on the path of the "before" processes; the "after" ones use the installed
module. Cases: the spots of benchmarks/quality/real_cases.py (121 discs of 20 to 200 pixels,
3-D 52 blobs, Gaussian noise σ 5) at 1024² and 4096², uint8 and uint16 (the same picture × 257),
and 128³ and 256³ uint8.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parents[1]
CASES = ("1024² uint8", "1024² uint16", "4096² uint8", "4096² uint16", "128³ uint8", "256³ uint8")


def image_of(case):
    sys.path.insert(0, str(BENCHMARKS / "quality"))
    sys.path.insert(0, str(BENCHMARKS / "shared"))
    import numpy as np
    from real_cases import spots_2d, spots_3d

    size, dtype = case.split()
    if "³" in size:
        image, _, _ = spots_3d(1, side=int(size.rstrip("³")), count=52)
    else:
        side = int(size.rstrip("²"))
        image, _, _ = spots_2d(1, shape=(side, side))
    return image.astype(np.uint16) * 257 if dtype == "uint16" else image


def best(calls, function, *args, **keywords):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        function(*args, **keywords)
        times.append(time.perf_counter() - start)
    return min(times)


def child(cases, calls):
    """Each case's times in this process, as JSON on stdout."""
    import zub_srm

    minimum = {2: 200, 3: 1000}
    results = {}
    for case in cases:
        image = image_of(case)
        q = zub_srm.estimate_q(image)
        zub_srm.segment(image, "auto")  # the tables and term table made once
        segment = zub_srm.segment
        results[case] = {
            "estimate_q": best(calls, zub_srm.estimate_q, image),
            "same Q": best(calls, segment, image, q, statistical_levels=16),
            "plain size walk": best(calls, segment, image, q, statistical_levels=16, min_size=minimum[image.ndim]),
            "auto": best(calls, segment, image, "auto"),
        }
    json.dump(results, sys.stdout)


def run(build, cases, calls):
    environment = dict(os.environ)
    if build:
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [build, environment.get("PYTHONPATH")]))
    command = [sys.executable, __file__, "--child", "--calls", str(calls), "--cases", *cases]
    done = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=1800, check=True)
    return json.loads(done.stdout)


def spread(values, scale=1.0, digits=2):
    middle = statistics.median(values) * scale
    return f"{middle:.{digits}f} [{min(values) * scale:.{digits}f}, {max(values) * scale:.{digits}f}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="a folder holding the zub_srm module to compare against")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--cases", nargs="+", default=list(CASES))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.cases, args.calls)
        return
    builds = {"before": args.before, "after": None} if args.before else {"after": None}
    rounds = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, build in builds.items():
            rounds[name].append(run(build, args.cases, args.calls))
    print("| case | build | auto / same Q | plain size walk / same Q | estimate_q / same Q | same Q, ms |")
    print("|---|---|---|---|---|---|")
    for case in args.cases:
        for name in builds:
            times = [r[case] for r in rounds[name]]
            ratio = {key: [t[key] / t["same Q"] for t in times] for key in ("auto", "plain size walk", "estimate_q")}
            print(
                f"| {case} | {name} | {spread(ratio['auto'])}× | {spread(ratio['plain size walk'])}× | "
                f"{spread(ratio['estimate_q'], 100, 1)} % | {spread([t['same Q'] for t in times], 1e3, 1)} |"
            )


if __name__ == "__main__":
    main()
