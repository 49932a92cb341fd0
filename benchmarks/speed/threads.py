"""Throughput of zub_srm.segment() on many images from several threads.

segment() releases the interpreter lock while it works, so threads of one process segment
images in parallel. The same work split over as many processes, which share nothing, tells
the limit of the machine from that of the module.
"""

import multiprocessing
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from cases import NATURAL_Q, camera_image
from common import Run, argument_parser, fill_template, publish, table


@dataclass(frozen=True)
class Setting:
    image_count: int
    side: int
    workers: tuple
    rounds: int


FULL_SETTING = Setting(image_count=16, side=2048, workers=(1, 4, 16), rounds=3)
QUICK_SETTING = Setting(image_count=4, side=256, workers=(1, 2), rounds=1)


def segment_one(image):
    import zub_srm

    return int(zub_srm.segment(image, NATURAL_Q).max())


def best_time(images, pool, rounds):
    """Seconds for the pool to segment all images, best of `rounds`; the pool's workers are
    started and warm before the clock runs."""
    list(pool.map(segment_one, images[:1] * 64))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        list(pool.map(segment_one, images))
        times.append(time.perf_counter() - start)
    return min(times)


def measure(setting):
    """(workers, seconds with threads, seconds with processes) per worker count."""
    # The camera picture at side × side, each copy with noise of its own seed.
    images = [camera_image((setting.side, setting.side), seed) for seed in range(setting.image_count)]
    rows = []
    for workers in setting.workers:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            threads = best_time(images, pool, setting.rounds)
        with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn")) as pool:
            processes = best_time(images, pool, setting.rounds)
        rows.append((workers, threads, processes))
    return rows


def report(rows, setting, run):
    one_thread = rows[0][1]
    details = (
        f"{setting.image_count} camera images of {setting.side}² ({setting.side**2 / 1e6:.1f} MP) uint8, "
        f"Q = {NATURAL_Q:g}; best of {setting.rounds} rounds"
    )
    cells = [
        [
            str(workers),
            f"{threads:.2f}",
            f"{setting.image_count / threads:.1f}",
            f"{one_thread / threads:.2f}",
            f"{processes:.2f}",
            f"{one_thread / processes:.2f}",
        ]
        for workers, threads, processes in rows
    ]
    columns = ("workers", "threads: s", "images / s", "speed-up", "processes: s", "speed-up")
    return fill_template(
        "threads.md",
        header=run.header("zub_srm.segment() from several threads", details),
        throughput=table(columns, cells, "rrrrrr"),
    )


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argument_parser(__doc__, "4 small images, a smoke run")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per worker count (default 3)")
    args = parser.parse_args(argv)
    setting = QUICK_SETTING if args.quick else replace(FULL_SETTING, rounds=max(1, args.rounds))
    run = Run(__file__, argv)
    publish(report(measure(setting), setting, run), args.output)


if __name__ == "__main__":
    main()
