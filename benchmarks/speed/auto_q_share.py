"""The share of Q="auto"'s noise estimate in a call of segment(image, "auto"), on the quality
benchmark's phantoms: best of N calls each, one process.

    python benchmarks/speed/auto_q_share.py [--build FOLDER] [--rounds N]

--build puts a built module (e.g. from ci/build-variant.sh) first on the path.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share


def best_time(function, image, rounds, *args):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        function(image, *args)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="a folder holding a built zub_srm module, searched first")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    if args.build:
        sys.path.insert(0, args.build)
    from conditions import Condition, noisy_image
    from phantoms import phantom

    import zub_srm

    print(f"zub_srm from {zub_srm.__file__}")
    conditions = [
        Condition("cells", "gauss", 15, "u8"),
        Condition("cells", "poisson", 0, "u8"),
        Condition("cells", "gauss", 15, "u16"),
        Condition("blobs", "gauss", 15, "u8"),
    ]
    for condition in conditions:
        picture, _ = phantom(condition.kind, (512, 512) if condition.ndim == 2 else (128,) * 3, 1)
        image = noisy_image(picture, condition, 1)
        zub_srm.segment(image, "auto")  # the tables and the term table made once
        estimate = best_time(zub_srm.estimate_q, image, args.rounds)
        call = best_time(zub_srm.segment, image, args.rounds, "auto")
        print(
            f"{condition.name:24s} estimate_q {estimate * 1e3:7.2f} ms, segment(image, 'auto') "
            f"{call * 1e3:8.2f} ms: {estimate / call:.1%}"
        )


if __name__ == "__main__":
    main()
