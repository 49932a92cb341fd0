"""The speed of every call of two builds, side by side in one run: small against large images, repeated
calls, labels alone, threads= against one thread, and threads against processes on small images.

    python benchmarks/speed/call_speed.py OLD_MODULE_DIR NEW_MODULE_DIR [--rounds 5]

Each folder holds a built zub_srm module (``ci/build-variant.sh DIR "-O3 -DNDEBUG"`` in a checkout of each
version). Every measurement runs in fresh processes of each build, the builds alternating round by round;
the tables give medians over the rounds and their range. ``threads=`` is measured on the new build alone
when the old one lacks it. Both builds must give the same labels.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from compare_builds import camera_like

CHILD = r"""
import hashlib, json, sys, time
import numpy as np
import zub_srm

task, arguments = sys.argv[1], json.loads(sys.argv[2])

def load(name):
    return np.load(arguments["images"][name])

def digest(labels):
    return hashlib.sha1(labels.tobytes()).hexdigest()

def per_pixel():
    # The first call on an image in this process (after one tiny call that loads NumPy's parts),
    # then a loop of calls on it.
    zub_srm.segment(np.zeros((4, 4), np.uint8))
    results = {}
    for name in arguments["names"]:
        image = load(name)
        start = time.perf_counter()
        labels = zub_srm.segment(image, 32.0)
        first = time.perf_counter() - start
        start = time.perf_counter()
        for _ in range(arguments["loop"]):
            labels = zub_srm.segment(image, 32.0)
        loop = (time.perf_counter() - start) / arguments["loop"]
        results[name] = {"first": first / image.size * 1e9, "loop": loop / image.size * 1e9, "labels": digest(labels)}
    return results

def threads():
    results = {}
    for name in arguments["names"]:
        image = load(name)
        options = {"channel_axis": None} if image.ndim == 3 else {}
        zub_srm.segment(image, 32.0, **options)
        for count in arguments["counts"]:
            best = float("inf")
            for _ in range(arguments["calls"]):
                start = time.perf_counter()
                labels = zub_srm.segment(image, 32.0, threads=count, **options)
                best = min(best, time.perf_counter() - start)
            results[f"{name} threads={count}"] = {"seconds": best, "labels": digest(labels)}
    return results

def workers():
    # Distinct small images, `workers` at once, by threads of this process or by as many processes.
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
    image = load("small")
    rng = np.random.default_rng(0)
    images = [np.clip(image.astype(np.int16) + rng.integers(-2, 3, image.shape), 0, 255).astype(np.uint8)
              for _ in range(arguments["images"]["count"])]
    count = arguments["workers"]
    pool = ThreadPoolExecutor(count) if arguments["kind"] == "threads" else ProcessPoolExecutor(
        count, mp_context=multiprocessing.get_context("spawn"))
    sys.path.insert(0, arguments["benchmarks"])
    from call_speed import started, segment_labels  # functions the workers find by name
    with pool:
        list(pool.map(started, range(count * 4)))  # started and imported, nothing segmented
        start = time.perf_counter()
        found = list(pool.map(segment_labels, images))
        seconds = time.perf_counter() - start
    return {"images per second": len(images) / seconds, "labels": digest(np.stack(found))}

print(json.dumps({"per_pixel": per_pixel, "threads": threads, "workers": workers}[task]()))
"""


def started(_):
    import zub_srm  # noqa: F401


def segment_labels(image):
    import zub_srm

    return zub_srm.segment(image, 32.0)


def run_child(module_dir, task, arguments):
    environment = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, task, json.dumps(arguments)],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def has_threads(module_dir):
    probe = "import numpy, zub_srm; zub_srm.segment(numpy.zeros((2, 2), numpy.uint8), threads=1)"
    environment = dict(os.environ, PYTHONPATH=str(module_dir))
    return subprocess.run([sys.executable, "-c", probe], env=environment, capture_output=True).returncode == 0


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def alternate(builds, rounds, measure):
    """{build: [result of each round]}, the builds' order swapped every round."""
    results = {name: [] for name in builds}
    for round_ in range(rounds):
        for name in builds if round_ % 2 == 0 else list(reversed(builds)):
            results[name].append(measure(name))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=Path)
    parser.add_argument("new", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loop", type=int, default=100, help="calls of the loop on one image")
    parser.add_argument("--workers", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="small images, few calls: a smoke run")
    arguments = parser.parse_args()
    builds = {"old": arguments.old, "new": arguments.new}
    quick = arguments.quick
    with tempfile.TemporaryDirectory() as folder:
        shapes = {
            "0.26 MP uint8": ((512, 512), np.uint8),
            "4 MP uint8": ((2048, 2048), np.uint8),
            "4 MP uint32": ((2048, 2048), np.uint32),
            "16 MP uint8": ((4096, 4096), np.uint8),
            "16 MP uint32": ((4096, 4096), np.uint32),
            "256³ uint8": ((256, 256, 256), np.uint8),
        }
        if quick:
            shapes = {name: ((64,) * len(shape), dtype) for name, (shape, dtype) in shapes.items()}
        images = {}
        for name, (shape, dtype) in shapes.items():
            images[name] = str(Path(folder) / f"{len(images)}.npy")
            np.save(images[name], camera_like(shape, dtype))
        images["small"] = images["0.26 MP uint8"]

        print("## ns a pixel, first call and loop (uint8 camera)\n")
        loop = 3 if quick else arguments.loop
        sizes = ["0.26 MP uint8", "4 MP uint8"]
        per_pixel = alternate(
            builds,
            arguments.rounds,
            lambda name: run_child(builds[name], "per_pixel", {"images": images, "names": sizes, "loop": loop}),
        )
        print("| build | image | first call, ns/px | loop of calls, ns/px |")
        print("|---|---|---:|---:|")
        for name in builds:
            for size in sizes:
                first = [result[size]["first"] for result in per_pixel[name]]
                looped = [result[size]["loop"] for result in per_pixel[name]]
                print(f"| {name} | {size} | {spread(first)} | {spread(looped)} |")
        for size in sizes:
            if len({result[size]["labels"] for results in per_pixel.values() for result in results}) != 1:
                sys.exit(f"{size}: the builds' labels differ")
        for name in builds:
            small = [result[sizes[0]]["loop"] / result[sizes[1]]["loop"] for result in per_pixel[name]]
            first = [result[sizes[0]]["first"] / result[sizes[1]]["first"] for result in per_pixel[name]]
            print(f"\n{name}: 0.26 MP over 4 MP per pixel, first call {spread(first)}, loop {spread(small)}")
        ratio = [old[sizes[1]]["loop"] / new[sizes[1]]["loop"] for old, new in zip(per_pixel["old"], per_pixel["new"])]
        first = [
            old[sizes[1]]["first"] / new[sizes[1]]["first"] for old, new in zip(per_pixel["old"], per_pixel["new"])
        ]
        print(f"4 MP uint8, new over old speed: first call {spread(first)}, loop of {loop} {spread(ratio)}")

        print("\n## threads= against one thread (best of 3 calls a round)\n")
        names = [name for name in shapes if name != "0.26 MP uint8"]
        counts = [1, 4, 0]
        with_threads = {name: path for name, path in builds.items() if has_threads(path)}
        timed = alternate(
            with_threads,
            max(1, arguments.rounds // 2),
            lambda name: run_child(
                with_threads[name], "threads", {"images": images, "names": names, "counts": counts, "calls": 3}
            ),
        )
        print("| build | image | threads=1, s | threads=4 speed-up | threads=0 speed-up |")
        print("|---|---|---:|---:|---:|")
        for name, results in timed.items():
            for image in names:
                one = [result[f"{image} threads=1"]["seconds"] for result in results]
                ups = [
                    [result[f"{image} threads=1"]["seconds"] / result[f"{image} threads={count}"]["seconds"]]
                    for result in results
                    for count in (4, 0)
                ]
                four, every = [up[0] for up in ups[0::2]], [up[0] for up in ups[1::2]]
                print(f"| {name} | {image} | {spread(one)} | {spread(four)} | {spread(every)} |")
                if len({result[f"{image} threads={count}"]["labels"] for result in results for count in counts}) != 1:
                    sys.exit(f"{image}: the thread counts' labels differ")

        print(f"\n## {arguments.workers} threads against {arguments.workers} processes, distinct 0.26 MP images\n")
        count = 2 * arguments.workers if quick else 20 * arguments.workers
        print("| build | threads: images/s | processes: images/s | threads over processes |")
        print("|---|---:|---:|---:|")
        for name, path in builds.items():
            ratios, speeds = [], {"threads": [], "processes": []}
            for round_ in range(arguments.rounds):
                kinds = ["threads", "processes"] if round_ % 2 == 0 else ["processes", "threads"]
                got = {}
                for kind in kinds:
                    got[kind] = run_child(
                        path,
                        "workers",
                        {
                            "images": dict(images, count=count),
                            "workers": arguments.workers,
                            "kind": kind,
                            "benchmarks": str(Path(__file__).resolve().parent),
                        },
                    )["images per second"]
                    speeds[kind].append(got[kind])
                ratios.append(got["threads"] / got["processes"])
            print(f"| {name} | {spread(speeds['threads'])} | {spread(speeds['processes'])} | {spread(ratios)} |")


if __name__ == "__main__":
    main()
