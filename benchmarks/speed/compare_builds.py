"""Times two builds of the extension side by side, alternating, in one run.

    python benchmarks/speed/compare_builds.py OLD_MODULE_DIR NEW_MODULE_DIR [--rounds 9]

Each folder holds a built zub_srm module (e.g. from ``ci/build-variant.sh DIR
"-O3 -DNDEBUG"``, run in a checkout of each version). Every round times each
case in a fresh process of each build, in alternating order, taking the best
of a few calls of ``zub_srm.segment(image, 32)``; the report gives, per case,
the ratio of the two builds' best times and the median and range of the
per-round ratios (above 1: the new build is faster). Both builds must give
the same labels and means.

The cases are one content at 2048², 4096² and 256³ as uint8, uint16 and
float32: the camera picture with noise, rounded to 8 bits, to 16 bits (times
257, thousands of levels in use) and as floats in [0, 1]. A second table gives
each build's time per pixel and the uint16 and float32 times over the uint8
time of the same content.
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

SHAPES = {"2048²": (2048, 2048), "4096²": (4096, 4096), "256³": (256, 256, 256)}
DTYPES = (np.uint8, np.uint16, np.float32)
CASES = {
    f"{len(shape)}-D {np.dtype(dtype).name} {size}": (shape, dtype)
    for size, shape in SHAPES.items()
    for dtype in DTYPES
}

CHILD = """
import hashlib, json, sys, time
import numpy as np
import zub_srm
image = np.load(sys.argv[1])
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    labels = zub_srm.segment(image, 32.0)
    best = min(best, time.perf_counter() - start)
labels, means = zub_srm.segment(image, 32.0, return_means=True)  # untimed: the means are checked too
result = hashlib.sha1(labels.tobytes() + means.tobytes()).hexdigest()
print(json.dumps({"seconds": best, "labels": result}))
"""


def camera_like(shape, dtype):
    """The camera picture upscaled to `shape` (each slice shifted in 3-D), mild noise, spread over `dtype`."""
    from skimage import data
    from skimage.transform import resize

    rng = np.random.default_rng(4)
    side = shape[-1]
    picture = resize(data.camera().astype(float), (side, side), order=1, preserve_range=True)
    if len(shape) == 3:
        picture = np.stack([np.roll(picture, 3 * z, axis=1) for z in range(shape[0])])
    noisy = np.clip(picture + rng.normal(0, 2.0, picture.shape), 0, 255).astype(np.uint8)
    scale = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}[dtype]
    return noisy.astype(dtype) * dtype(scale)


def same_content(shape, dtype):
    """The camera picture upscaled to `shape` (each slice shifted in 3-D) with noise, at `dtype`'s precision.

    One content for every type: levels in [0, 255] rounded to uint8, times 257 rounded to uint16 (the noise
    fills the levels between), divided by 255 as float32 in [0, 1].
    """
    from skimage import data
    from skimage.transform import resize

    rng = np.random.default_rng(4)
    side = shape[-1]
    picture = resize(data.camera().astype(float), (side, side), order=1, preserve_range=True)
    if len(shape) == 3:
        picture = np.stack([np.roll(picture, 3 * z, axis=1) for z in range(shape[0])])
    levels = np.clip(picture + rng.normal(0, 2.0, picture.shape), 0, 255)
    if dtype == np.uint8:
        return np.round(levels).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(levels * 257).astype(np.uint16)
    return (levels / 255).astype(np.float32)


def time_case(module_dir, image_path, calls):
    environment = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(image_path), str(calls)],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=Path)
    parser.add_argument("new", type=Path)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=5, help="calls per process; the best counts")
    arguments = parser.parse_args()
    builds = {"old": arguments.old, "new": arguments.new}
    per_pixel = {}
    print("| case | old best, s | new best, s | speed-up, best times | speed-up, median of rounds (range) |")
    print("|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for name, (shape, dtype) in CASES.items():
            path = Path(folder) / "image.npy"
            np.save(path, same_content(shape, dtype))
            calls = arguments.calls if len(shape) == 2 else max(1, arguments.calls // 2)
            times = {"old": [], "new": []}
            checksums = set()
            for round_ in range(arguments.rounds):
                order = ["old", "new"] if round_ % 2 == 0 else ["new", "old"]
                for build in order:
                    result = time_case(builds[build], path, calls)
                    times[build].append(result["seconds"])
                    checksums.add(result["labels"])
            if len(checksums) != 1:
                sys.exit(f"{name}: the builds' labels or means differ")
            ratios = [old / new for old, new in zip(times["old"], times["new"])]
            per_pixel[name] = {build: min(times[build]) / np.prod(shape) * 1e9 for build in builds}
            print(
                f"| {name} | {min(times['old']):.3f} | {min(times['new']):.3f} | "
                f"{min(times['old']) / min(times['new']):.3f} | {statistics.median(ratios):.3f} "
                f"({min(ratios):.3f}–{max(ratios):.3f}) |",
                flush=True,
            )
    print()
    print("| case | old, ns/px | new, ns/px | old, over uint8 | new, over uint8 |")
    print("|---|---:|---:|---:|---:|")
    for name, times in per_pixel.items():
        uint8 = per_pixel[name.replace(name.split()[1], "uint8")]
        print(
            f"| {name} | {times['old']:.1f} | {times['new']:.1f} | "
            f"{times['old'] / uint8['old']:.2f} | {times['new'] / uint8['new']:.2f} |"
        )


if __name__ == "__main__":
    main()
