"""Times two builds of the extension side by side, alternating, in one run.

    python benchmarks/speed/compare_builds.py OLD_MODULE_DIR NEW_MODULE_DIR [--rounds 9] [--save FILE]

Each folder holds a built zub_srm module (e.g. from ``ci/build-variant.sh DIR
"-O3 -DNDEBUG"``, run in a checkout of each version). Every round times each
case in a fresh process of each build, in alternating order, taking the best
of a few calls of ``zub_srm.segment(image, 32)``; the report gives, per case,
the ratio of the two builds' best times and the median and range of the
per-round ratios (above 1: the new build is faster). Both builds must give
the same labels and means.

The cases are one content at 2048², 4096² and 256³ (or the sides given) as
uint8, uint16 and float32: the camera picture with noise, rounded to 8 bits, to 16 bits (times
257, thousands of levels in use) and as floats in [0, 1]. A second table gives
each build's time per pixel and the uint16 and float32 times over the uint8
time of the same content. With ``--save FILE`` the times also go to a JSON
file, whose tables ``run.py --builds FILE`` puts in the speed report.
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
from cases import same_content

DTYPES = (np.uint8, np.uint16, np.float32)
DEFAULT_SIDES = (2048, 4096)
DEFAULT_VOLUME_SIDES = (256,)


def comparison_cases(sides, volume_sides):
    """{case name: (shape, dtype)}: each 2-D side², then each volume side³, as each of DTYPES."""
    shapes = {f"{side}²": (side, side) for side in sides} | {f"{side}³": (side,) * 3 for side in volume_sides}
    return {
        f"{len(shape)}-D {np.dtype(dtype).name} {size}": (shape, dtype)
        for size, shape in shapes.items()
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


def compare(builds, cases, rounds, calls):
    """{case: {"old": [best seconds per round], "new": [...], "pixels": n}}, printing each case's row as it
    comes; exits when the builds' labels or means differ."""
    found = {}
    with tempfile.TemporaryDirectory() as folder:
        for name, (shape, dtype) in cases.items():
            path = Path(folder) / "image.npy"
            np.save(path, same_content(shape, dtype))
            case_calls = calls if len(shape) == 2 else max(1, calls // 2)
            times = {"old": [], "new": []}
            checksums = set()
            for round_ in range(rounds):
                order = ["old", "new"] if round_ % 2 == 0 else ["new", "old"]
                for build in order:
                    result = time_case(builds[build], path, case_calls)
                    times[build].append(result["seconds"])
                    checksums.add(result["labels"])
            if len(checksums) != 1:
                sys.exit(f"{name}: the builds' labels or means differ")
            found[name] = {**times, "pixels": int(np.prod(shape))}
            print(speed_up_row(name, found[name]), flush=True)
    return found


SPEED_UP_HEADER = (
    "| case | old best, s | new best, s | speed-up, best times | speed-up, median of rounds (range) |\n"
    "|---|---:|---:|---:|---:|"
)
PER_PIXEL_HEADER = "| case | old, ns/px | new, ns/px | old, over uint8 | new, over uint8 |\n|---|---:|---:|---:|---:|"


def speed_up_row(name, times):
    ratios = [old / new for old, new in zip(times["old"], times["new"])]
    return (
        f"| {name} | {min(times['old']):.3f} | {min(times['new']):.3f} | "
        f"{min(times['old']) / min(times['new']):.3f} | {statistics.median(ratios):.3f} "
        f"({min(ratios):.3f}–{max(ratios):.3f}) |"
    )


def speed_ups(found):
    """{case: (median of the per-round old / new ratios, smallest, largest)}."""
    ratios = {name: [old / new for old, new in zip(times["old"], times["new"])] for name, times in found.items()}
    return {name: (statistics.median(values), min(values), max(values)) for name, values in ratios.items()}


def per_pixel_rows(found):
    """Each build's best ns per pixel and its time over the uint8 case of the same size."""
    per_pixel = {
        name: {build: min(times[build]) / times["pixels"] * 1e9 for build in ("old", "new")}
        for name, times in found.items()
    }
    rows = []
    for name, times in per_pixel.items():
        uint8 = per_pixel.get(name.replace(name.split()[1], "uint8"))
        over = [f"{times[build] / uint8[build]:.2f}" if uint8 else "—" for build in ("old", "new")]
        rows.append(f"| {name} | {times['old']:.1f} | {times['new']:.1f} | {over[0]} | {over[1]} |")
    return rows


def comparison_tables(found):
    """Both tables in Markdown, as the command prints them."""
    return "\n".join(
        [SPEED_UP_HEADER, *(speed_up_row(name, times) for name, times in found.items()), "", PER_PIXEL_HEADER]
        + per_pixel_rows(found)
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=Path)
    parser.add_argument("new", type=Path)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=5, help="calls per process; the best counts")
    parser.add_argument("--sides", type=int, nargs="*", default=DEFAULT_SIDES, help="2-D sides (default 2048 4096)")
    parser.add_argument(
        "--volume-sides", type=int, nargs="*", default=DEFAULT_VOLUME_SIDES, help="3-D sides (default 256)"
    )
    parser.add_argument("--save", type=Path, help="also write the times to this JSON file, which run.py --builds reads")
    arguments = parser.parse_args(argv)
    builds = {"old": arguments.old, "new": arguments.new}
    print(SPEED_UP_HEADER)
    cases = comparison_cases(arguments.sides, arguments.volume_sides)
    found = compare(builds, cases, arguments.rounds, arguments.calls)
    print()
    print(PER_PIXEL_HEADER)
    print("\n".join(per_pixel_rows(found)))
    if arguments.save:
        saved = {"command": " ".join(["python", "benchmarks/speed/compare_builds.py", *(argv or sys.argv[1:])])}
        saved |= {"rounds": arguments.rounds, "calls": arguments.calls, "cases": found}
        arguments.save.write_text(json.dumps(saved, indent=1) + "\n")


if __name__ == "__main__":
    main()
