"""Measures one method on one image in a fresh process, and the memory floor.

Run as a script, it takes a job as JSON (image file, method, parameters, repeats, time budget),
prints the measurement as JSON on its last line, and exits: a new process per job keeps each
peak-memory reading its own.
"""

import json
import math
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import numpy as np
from common import timed

RESULT_MARKER = "MEASUREMENT "
MAX_REPEATS = 50


# ---- peak resident memory of this process ----


def peak_rss_bytes():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak_rss():
    """Lowers the peak to the current resident size, so that what loading the image took does not
    hide the growth to come. Linux only; without it the peak so far is the baseline."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass


# ---- one job ----


def timed_call(method, image, params):
    """The call that is timed. zub_srm's process imports no scikit-image; a peer's imports it
    now rather than while it is measured."""
    if method == "zub_srm":
        import zub_srm

        return lambda: zub_srm.segment(image, **params)
    from peers import SPEED_PEERS

    return lambda: SPEED_PEERS[method](image, **params)


def repeat_times(call, first_seconds, repeats, budget_seconds, min_timed_seconds):
    """Warm run times: `repeats` of them, more while they add up to less than `min_timed_seconds`,
    fewer once the first run and they exceed the budget. None when the first run took it all."""
    if first_seconds >= budget_seconds:
        return None
    enough_for_short_runs = math.ceil(min_timed_seconds / max(first_seconds, 1e-6))
    wanted = max(repeats, min(MAX_REPEATS, enough_for_short_runs))
    times = []
    while len(times) < wanted and first_seconds + sum(times) < budget_seconds:
        times.append(timed(call)[0])
    return times


def measure(job):
    """Peak memory of one cold run, then the warm run times, of one method."""
    image = np.load(job["image"])
    call = timed_call(job["method"], image, job["params"])

    reset_peak_rss()
    baseline = peak_rss_bytes()
    first_seconds, labels = timed(call)
    peak_growth = peak_rss_bytes() - baseline

    times = repeat_times(call, first_seconds, job["repeats"], job["budget_seconds"], job["min_timed_seconds"])
    from peers import count_regions  # after the measurement, for zub_srm's process

    return {
        "times": times or [first_seconds],
        "cold_only": not times,
        "peak_growth_bytes": peak_growth,
        "regions": count_regions(labels),
    }


def measure_in_fresh_process(job, script=__file__):
    """`measure(job)` in a new interpreter, or {"error": its last line of errors}. Another `script`
    that reads its job from its first argument and prints RESULT_MARKER and JSON runs the same way."""
    done = subprocess.run(
        [sys.executable, os.path.abspath(script), json.dumps(job)], capture_output=True, text=True, check=False
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith(RESULT_MARKER)]
    if done.returncode == 0 and lines:
        return json.loads(lines[-1][len(RESULT_MARKER) :])
    return {"error": (done.stderr.strip().splitlines() or ["no output"])[-1]}


# ---- the memory-bandwidth floor ----

# The floor's buffer, in bytes per pixel: fixed, so that zub_srm's time over the floor compares
# across versions of the segmenter. Its own working memory per pixel is another figure, which
# zub_srm_common.memory_model.segmenter_bytes_per_pixel gives.
FLOOR_BYTES_PER_PIXEL = {2: 40, 3: 48}


def memory_floor_seconds(shape, repeats):
    """Median time for NumPy to write a buffer of FLOOR_BYTES_PER_PIXEL per pixel of `shape`, then
    read it once. The buffer is touched before timing, so page faults are not counted: this is
    the memory traffic alone."""
    buffer = np.empty(FLOOR_BYTES_PER_PIXEL[len(shape)] * math.prod(shape) // 8, np.uint64)
    buffer.fill(0)
    times = []
    for value in range(1, max(repeats, 3) + 1):
        start = time.perf_counter()
        buffer.fill(value)
        buffer.sum()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


if __name__ == "__main__":
    print(RESULT_MARKER + json.dumps(measure(json.loads(sys.argv[1]))))
