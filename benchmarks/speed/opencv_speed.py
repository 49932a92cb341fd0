"""zub_srm against OpenCV's watershed pipeline, one thread each, on one content as uint8, uint16 and float32.

    python benchmarks/speed/opencv_speed.py [--sizes 512 2048 4096] [--rounds 5]

The pipeline (`peers.opencv_watershed`) is OpenCV's usual marker watershed: a 5×5 Gaussian blur, the 3×3
morphological gradient, markers from the connected areas of low gradient, then ``cv2.watershed``. OpenCV
segments 8-bit images only: a uint16 or float32 image is first scaled to an 8-bit copy (timed with it),
while zub_srm segments it at its own precision. Both run in this process, alternating round by round;
the table gives medians of the rounds and their range. Needs ``opencv-python-headless``.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import cv2
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

from cases import same_content
from peers import opencv_watershed

import zub_srm


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048, 4096])
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    cv2.setNumThreads(1)
    print(f"OpenCV {cv2.__version__}, zub_srm {zub_srm.__version__}, one thread each, {arguments.rounds} rounds")
    print()
    print("| image | zub_srm, ns/px | OpenCV watershed, ns/px | OpenCV segments | OpenCV time / zub_srm time (range) |")
    print("|---|---:|---:|---|---:|")
    for side in arguments.sizes:
        for dtype in (np.uint8, np.uint16, np.float32):
            image = same_content((side, side), dtype)
            calls = {
                "zub_srm": lambda image=image: zub_srm.segment(image, 32.0),
                "opencv": lambda image=image: opencv_watershed(image),
            }
            for call in calls.values():
                call()  # warm: tables, caches, the libraries' first-call set-up
            times = {name: [] for name in calls}
            for round_ in range(arguments.rounds):
                for name in calls if round_ % 2 == 0 else reversed(list(calls)):
                    times[name].append(seconds(calls[name]))
            ratios = [ours / theirs for ours, theirs in zip(times["opencv"], times["zub_srm"])]
            per_pixel = {name: statistics.median(values) / image.size * 1e9 for name, values in times.items()}
            copy = "itself" if dtype == np.uint8 else "an 8-bit copy"
            print(
                f"| {side}² {np.dtype(dtype).name} | {per_pixel['zub_srm']:.1f} | {per_pixel['opencv']:.1f} | {copy} | "
                f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f}) |",
                flush=True,
            )


if __name__ == "__main__":
    main()
