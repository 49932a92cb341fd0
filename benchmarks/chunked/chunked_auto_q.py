"""Q="auto" chunked against whole: on the auto benchmark's phantoms, the Q that
zub_srm_dask.segment chooses in chunks of several sizes (some cutting the slope's tiles) against
zub_srm.segment's on the whole image, as a relative difference.

    python benchmarks/chunked/chunked_auto_q.py [--seeds N]
"""

import argparse
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "quality"))  # auto's benchmark conditions


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=2, help="phantoms per condition")
    args = parser.parse_args()
    import dask.array as da
    from auto_phantoms import CONDITIONS
    from conditions import Condition, noisy_image
    from phantoms import phantom

    import zub_srm
    import zub_srm_dask

    warnings.simplefilter("ignore")  # the noise floor's warning, the same for both
    worst = {}
    print("| condition | seed | whole Q | chunks: chunked Q / whole Q - 1 |\n|---|---|---|---|")
    for values in CONDITIONS:
        condition = Condition(*values)
        shape = (512, 512) if condition.ndim == 2 else (128,) * 3
        sizes = (128, 100, 77) if condition.ndim == 2 else (64, 50, 45)
        for seed in range(args.seeds):
            picture, _ = phantom(condition.kind, shape, seed)
            image = noisy_image(picture, condition, seed)
            _, whole = zub_srm.segment(image, "auto", return_q=True)
            cells = []
            for size in sizes:
                chunked = zub_srm_dask.prepare(da.from_array(image, chunks=size), "auto").options.Q
                difference = chunked / whole - 1
                worst[size] = max(worst.get(size, 0.0), abs(difference))
                cells.append(f"{size}: {100 * difference:+.4f} %")
            print(f"| {condition.name} | {seed} | {whole:.5g} | {', '.join(cells)} |", flush=True)
    print("largest differences:", ", ".join(f"chunks {size}: {100 * d:.4f} %" for size, d in worst.items()))


if __name__ == "__main__":
    main()
