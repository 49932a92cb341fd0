"""Throughput of zub_srm.segment() on many images from several threads.

    python benchmarks/threads.py --output benchmarks/THREADS.md

segment() releases the interpreter lock while it works, so threads of one
process segment images in parallel. This segments the same 16 images of
4 megapixels with 1, 4 and 16 threads in one run and reports images per
second and the speed-up over one thread, beside the same work split over
as many processes (which share nothing), to tell the limit of the machine
from that of the module.
"""

import argparse
import multiprocessing
import os
import shlex
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass

from cases import NATURAL_Q, camera_image
from machine import cpu_model

IMAGE_COUNT = 16
SIDE = 2048
THREAD_COUNTS = (1, 4, 16)


@dataclass(frozen=True)
class Setting:
    image_count: int
    side: int
    workers: tuple
    rounds: int


def camera_images(count, side):
    """The camera picture at side × side, each copy with noise of its own seed."""
    return [camera_image((side, side), seed) for seed in range(count)]


def segment_one(image):
    import zub_srm

    return int(zub_srm.segment(image, NATURAL_Q).max())


def best_time(images, pool, rounds):
    """Seconds for the pool to segment all images, best of `rounds`; the
    pool's workers are started and warm before the clock runs."""
    list(pool.map(segment_one, images[:1] * 64))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        list(pool.map(segment_one, images))
        times.append(time.perf_counter() - start)
    return min(times)


def measure(setting):
    images = camera_images(setting.image_count, setting.side)
    rows = []
    for workers in setting.workers:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            threads = best_time(images, pool, setting.rounds)
        with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn")) as pool:
            processes = best_time(images, pool, setting.rounds)
        rows.append((workers, threads, processes))
    return rows


def report(rows, setting, command):
    one_thread = rows[0][1]
    megapixels = setting.side**2 / 1e6
    lines = [
        "# zub_srm.segment() from several threads",
        "",
        f"Command: `{command}`",
        "",
        f"- Machine: {cpu_model()}, {os.cpu_count()} logical cores; "
        f"load average over a minute {os.getloadavg()[0]:.2f} at the end",
        f"- Work: {setting.image_count} camera images of {setting.side}² ({megapixels:.1f} MP) uint8, "
        f"Q = {NATURAL_Q:g}; best of {setting.rounds} rounds",
        "",
        "| workers | threads: s | images / s | speed-up | processes: s | speed-up |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for workers, threads, processes in rows:
        lines.append(
            f"| {workers} | {threads:.2f} | {setting.image_count / threads:.1f} | {one_thread / threads:.2f} "
            f"| {processes:.2f} | {one_thread / processes:.2f} |"
        )
    lines += [
        "",
        "Speed-ups are over one thread. The processes pickle each image to a worker, which the "
        "threads do not; where the threads fall behind the processes, the module itself limits; "
        "where both flatten out together, the machine does (memory bandwidth shared by all cores).",
    ]
    return "\n".join(lines) + "\n"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="4 small images, a smoke run")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per worker count (default 3)")
    parser.add_argument("--output", help="also write the report to this file")
    args = parser.parse_args(argv)
    if args.quick:
        setting = Setting(image_count=4, side=256, workers=(1, 2), rounds=1)
    else:
        setting = Setting(image_count=IMAGE_COUNT, side=SIDE, workers=THREAD_COUNTS, rounds=max(1, args.rounds))
    text = report(measure(setting), setting, shlex.join(["python", "benchmarks/threads.py", *argv]))
    print(text)
    if args.output:
        with open(args.output, "w") as output:
            output.write(text)


if __name__ == "__main__":
    main()
