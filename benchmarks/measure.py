"""Measures one method on one image in a fresh process, and the memory floor.

Run as a script, it takes a job as JSON (image file, method, parameters,
repeats, time budget), prints the measurement as JSON on its last line, and
exits: a new process per job keeps each peak-memory reading its own.
"""

import json
import math
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

from methods import count_regions, load_preparer

RESULT_MARKER = "MEASUREMENT "
MAX_REPEATS = 50


# ---- peak resident memory of this process ----

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_rss_bytes():
    try:
        return status_kib("VmHWM") * 1024
    except (OSError, KeyError):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak_rss():
    """Lowers the peak to the current resident size, so that what building the
    image took before does not hide the growth to come. Linux only; without it
    the peak so far is the baseline."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        pass


# ---- one job ----

def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def repeat_times(call, first_seconds, repeats, budget_seconds, min_timed_seconds):
    """Warm run times: `repeats` of them, more while they add up to less than
    `min_timed_seconds`, fewer once the first run and they exceed the budget.
    None when the first run alone took the whole budget."""
    if first_seconds >= budget_seconds:
        return None
    enough_for_short_runs = math.ceil(min_timed_seconds / max(first_seconds, 1e-6))
    wanted = max(repeats, min(MAX_REPEATS, enough_for_short_runs))
    times = []
    while len(times) < wanted and first_seconds + sum(times) < budget_seconds:
        times.append(timed(call)[0])
    return times


def module_stamp():
    """Which build of zub_srm ran: its file's size and modification time."""
    import zub_srm

    info = os.stat(zub_srm.__file__)
    modified = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(info.st_mtime))
    return f"{os.path.basename(zub_srm.__file__)}, {info.st_size} bytes, modified {modified}"


def measure(job):
    """Peak memory of one cold run, then the warm run times, of one method."""
    image = np.load(job["image"])
    prepare = load_preparer(job["method"])

    reset_peak_rss()
    baseline = peak_rss_bytes()
    call = prepare(image, **job["params"])
    first_seconds, segmentation = timed(call)
    peak_growth = peak_rss_bytes() - baseline

    times = repeat_times(call, first_seconds, job["repeats"], job["budget_seconds"],
                         job["min_timed_seconds"])
    return {
        "times": times if times else [first_seconds],
        "cold_only": not times,
        "peak_growth_bytes": peak_growth,
        "regions": count_regions(segmentation),
        "module": module_stamp() if job["method"] == "zub_srm" else None,
    }


# ---- the job in its own process ----

def measure_in_fresh_process(job, attempts=3, pause_seconds=5.0):
    """`measure(job)` in a new interpreter; retried, since the module may be
    briefly missing while it is reinstalled. Returns {"error": ...} on failure."""
    command = [sys.executable, os.path.abspath(__file__), json.dumps(job)]
    for attempt in range(attempts):
        done = subprocess.run(command, capture_output=True, text=True)
        lines = [line for line in done.stdout.splitlines() if line.startswith(RESULT_MARKER)]
        if done.returncode == 0 and lines:
            return json.loads(lines[-1][len(RESULT_MARKER):])
        if attempt + 1 < attempts:
            time.sleep(pause_seconds)
    last_error = (done.stderr.strip().splitlines() or ["no output"])[-1]
    return {"error": last_error}


# ---- the memory-bandwidth floor ----

def memory_floor_seconds(nbytes, repeats):
    """Median time for NumPy to write a buffer of `nbytes` and then read it once.

    The buffer is touched before timing, so page faults are not counted: this
    is the memory traffic alone."""
    buffer = np.empty(max(1, nbytes // 8), np.uint64)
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
