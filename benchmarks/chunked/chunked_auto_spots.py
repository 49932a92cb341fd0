"""Q="auto" in chunks against the whole-array call on small clear objects: agreement F with the
whole call's labels, the share of objects of at least 3 noise deviations kept (as
benchmarks/quality/real_cases.py counts them), the region counts, and the objects the chunked
call lost (size, contrast), for the spots of real_cases.py in chunks of several sizes.

    python benchmarks/chunked/chunked_auto_spots.py [--seeds 1 3]

In the chunks, the regions that touch no chunk face take the whole call's size walk, which reads
contrast; the small regions on a face get the plain minimum size that noise alone rarely reaches
(zub_srm_dask.chunked.automatic_options), printed per case with the interior one. Synchronous
scheduler.
"""

import argparse
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "quality"))  # the spot generators

CASES = {
    "spots 2-D 512²": ("2d", 512, (64, 128, 256)),
    "spots 3-D 96³": ("3d", 96, (32, 48, 64)),
    "spots 3-D 192³": ("3d", 192, (64, 96, 128)),
}


def lost_objects(truth, labels, contrasts, clear):
    """(size, contrast) of each clear object that no region matches (kept_share's rule)."""
    import numpy as np

    sizes = np.bincount(labels.ravel())
    lost = []
    for label in clear:
        inside = truth == label
        regions, counts = np.unique(labels[inside], return_counts=True)
        best = counts.argmax()
        if not (counts[best] * 2 >= inside.sum() and counts[best] * 2 >= sizes[regions[best]]):
            lost.append((int(inside.sum()), round(contrasts[label], 1)))
    return lost


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 3])
    args = parser.parse_args()
    import dask
    import dask.array as da
    import numpy as np
    from real_cases import KEPT_CONTRAST, kept_share, spots_2d, spots_3d
    from scoring import score

    import zub_srm
    import zub_srm_dask

    warnings.simplefilter("ignore")  # the noise floor's warning, the same for both
    dask.config.set(scheduler="synchronous")
    header = "| case | seed | chunks | min_size: faces, interior | F vs whole | kept (whole) | regions (whole) |"
    print(header + " lost: size, contrast |")
    print("|---|---|---|---|---|---|---|---|")
    for case, (kind, side, chunk_sides) in CASES.items():
        for seed in args.seeds:
            image, truth, contrasts = spots_2d(seed, shape=(side,) * 2) if kind == "2d" else spots_3d(seed, side=side)
            clear = [label for label, contrast in contrasts.items() if contrast >= KEPT_CONTRAST]
            whole = zub_srm.segment(image, "auto")
            for chunk in chunk_sides:
                array = da.from_array(image, chunks=chunk)
                options = zub_srm_dask.prepare(array, "auto").options
                min_size = f"{options.min_size}, {options.interior_min_size}"
                labels = np.asarray(zub_srm_dask.segment(array, "auto").compute())
                lost = lost_objects(truth, labels, contrasts, clear)
                print(
                    f"| {case} | {seed} | {chunk} | {min_size} | {score(whole, labels).F:.3f} | "
                    f"{kept_share(truth, labels, contrasts):.0%} ({kept_share(truth, whole, contrasts):.0%}) | "
                    f"{labels.max()} ({whole.max()}) | {', '.join(f'{s} px {c}σ' for s, c in lost) or '-'} |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
