"""The cost of order_sigma's visiting order: two builds side by side, alternating, in one run.

    python benchmarks/speed/order_key_cost.py OLD_MODULE_DIR NEW_MODULE_DIR [--rounds 5] [--sigma 2]

Each folder holds a built zub_srm module. Every round runs each case in a fresh process of
each build, in alternating order: one cold call of ``zub_srm.segment(image, 32,
order_sigma=sigma)`` for the peak resident memory it adds (bytes per pixel), then the best
of a few calls. The report gives, per case, both builds' best times and peak growth, and the
median and range of the per-round time ratios (above 1: the new build is faster). The labels
may differ: this measures what an order costs, not what it finds.

The cases are compare_builds.py's content (the camera picture with noise) at 2048² as
uint8, uint16, uint32 and float32, 4096² as uint8 and 160³ as uint8.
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

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_builds import same_content  # noqa: E402

CASES = {
    "2-D uint8 2048²": ((2048, 2048), np.uint8),
    "2-D uint16 2048²": ((2048, 2048), np.uint16),
    "2-D uint32 2048²": ((2048, 2048), np.uint32),
    "2-D float32 2048²": ((2048, 2048), np.float32),
    "2-D uint8 4096²": ((4096, 4096), np.uint8),
    "3-D uint8 160³": ((160, 160, 160), np.uint8),
}

CHILD = """
import json, sys, time
import numpy as np
import zub_srm

def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

image = np.load(sys.argv[1])
sigma = float(sys.argv[3])
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")  # the peak from here on
before = peak()
zub_srm.segment(image, 32.0, order_sigma=sigma)
growth = peak() - before
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    zub_srm.segment(image, 32.0, order_sigma=sigma)
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "growth": growth}))
"""


def run_case(module_dir, image_path, calls, sigma):
    environment = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(image_path), str(calls), str(sigma)],
        env=environment,
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    return json.loads(done.stdout)


def uint32_content(shape):
    """same_content's uint8 levels spread over uint32 (times 16843009)."""
    return same_content(shape, np.uint8).astype(np.uint32) * np.uint32(16843009)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", type=Path)
    parser.add_argument("new", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=3, help="calls per process; the best counts")
    parser.add_argument("--sigma", type=float, default=2.0)
    arguments = parser.parse_args()
    builds = {"old": arguments.old, "new": arguments.new}
    print(
        "| case | old best, s | new best, s | speed-up, median of rounds (range) "
        "| old peak growth, B/px | new peak growth, B/px |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for name, (shape, dtype) in CASES.items():
            path = Path(folder) / "image.npy"
            image = uint32_content(shape) if dtype == np.uint32 else same_content(shape, dtype)
            np.save(path, image)
            pixels = image.size
            del image
            results = {"old": [], "new": []}
            for round_ in range(arguments.rounds):
                for build in ["old", "new"] if round_ % 2 == 0 else ["new", "old"]:
                    results[build].append(run_case(builds[build], path, arguments.calls, arguments.sigma))
            times = {build: [r["seconds"] for r in rs] for build, rs in results.items()}
            growth = {build: min(r["growth"] for r in rs) / pixels for build, rs in results.items()}
            ratios = [old / new for old, new in zip(times["old"], times["new"])]
            print(
                f"| {name} | {min(times['old']):.3f} | {min(times['new']):.3f} | "
                f"{statistics.median(ratios):.3f} ({min(ratios):.3f}–{max(ratios):.3f}) | "
                f"{growth['old']:.1f} | {growth['new']:.1f} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
