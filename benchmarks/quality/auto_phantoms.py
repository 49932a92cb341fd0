"""Q="auto" alone on the quality benchmark's phantoms, a few per condition: the median
`estimate_q` and the mean F with and without order_sigma=2, for comparing two builds in
minutes where the full quality run takes most of an hour.

    python benchmarks/quality/auto_phantoms.py [--build FOLDER] [--seeds N]

--build puts a built module (e.g. from ci/build-variant.sh) first on the path.
"""

import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

CONDITIONS = (
    ("cells", "gauss", 5, "u8"),
    ("cells", "gauss", 15, "u8"),
    ("cells", "gauss", 30, "u8"),
    ("cells", "gauss", 15, "u16"),
    ("cells", "poisson", 0, "u8"),
    ("cells", "blur", 15, "u8"),
    ("cells", "gradient", 5, "u8"),
    ("blobs", "gauss", 15, "u8"),
    ("spheres", "gauss", 15, "u8"),
)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="a folder holding a built zub_srm module, searched first")
    parser.add_argument("--seeds", type=int, default=6, help="2-D phantoms per condition (3-D: half)")
    args = parser.parse_args()
    if args.build:
        sys.path.insert(0, args.build)
    from conditions import Condition, noisy_image
    from phantoms import phantom
    from scoring import score

    import zub_srm

    print(f"zub_srm from {zub_srm.__file__}")
    print("| condition | estimate_q | auto F | auto, order_sigma=2 F |\n|---|---|---|---|")
    for values in CONDITIONS:
        condition = Condition(*values)
        shape = (512, 512) if condition.ndim == 2 else (128,) * 3
        seeds = range(args.seeds if condition.ndim == 2 else max(1, args.seeds // 2))
        estimates, plain, ordered = [], [], []
        for seed in seeds:
            picture, truth = phantom(condition.kind, shape, seed)
            image = noisy_image(picture, condition, seed)
            estimates.append(zub_srm.estimate_q(image))
            plain.append(score(truth, zub_srm.segment(image, "auto")).F)
            ordered.append(score(truth, zub_srm.segment(image, "auto", order_sigma=2.0)).F)
        print(
            f"| {condition.name} | {statistics.median(estimates):.4g} | {statistics.mean(plain):.4f} | "
            f"{statistics.mean(ordered):.4f} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
