"""The 3-D halo against the chunk side: on the quality benchmark's blobs and spheres (Gaussian
noise σ = 15) and on noise alone (a flat volume with Gaussian noise, one region in the truth),
the seams (same-truth neighbour pairs split at chunk faces against mid-chunk planes, and the
excess of the faces' share over the whole-array call's at the same planes), F against the
truth and agreement with the whole-array call, for halos of 16, 24 and 32 in chunks of 64³ to 256³ (or those given).

    python benchmarks/chunked/chunked_halo_3d.py [--side 384] [--kinds blobs spheres noise]
        [--chunks 64 128 256] [--halos 16 24 32] [--noise-sigma 15]
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import dask.array as da
import numpy as np
from chunked import agreement, seam_shares
from conditions import Condition, noisy_image
from phantoms import phantom
from scoring import score

import zub_srm
import zub_srm_dask

Q = 32


def volume(kind, side, noise_sigma):
    """(image, truth) of `kind` at `side`³, uint8: the phantoms with noise of σ = 15, the flat
    volume with noise of `noise_sigma`."""
    shape = (side,) * 3
    if kind == "noise":
        picture, truth, sigma = np.full(shape, 128.0), np.ones(shape, np.int32), noise_sigma
    else:
        (picture, truth), sigma = phantom(kind, shape, 0), 15
    return noisy_image(picture, Condition("blobs" if kind == "noise" else kind, "gauss", sigma, "u8"), 0), truth


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=384)
    parser.add_argument("--kinds", nargs="+", default=["blobs", "spheres", "noise"])
    parser.add_argument("--chunks", type=int, nargs="+", default=[64, 128, 256])
    parser.add_argument("--halos", type=int, nargs="+", default=[16, 24, 32])
    parser.add_argument("--noise-sigma", type=float, default=15.0)
    args = parser.parse_args(argv)
    print(
        "| volume | chunks | halo | voxels segmented / voxels | split at faces % | at mid-chunk % "
        "| faces − whole array's (pp) | F | F − whole F | agreement |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for kind in args.kinds:
        image, truth = volume(kind, args.side, args.noise_sigma)
        whole = zub_srm.segment(image, Q=Q)
        whole_F = score(truth, whole).F
        for side in args.chunks:
            whole_faces = seam_shares(truth, whole, side)[0]
            for halo in args.halos:
                planned = zub_srm_dask.prepare(da.from_array(image, chunks=side), Q=Q, halo=halo)
                segmented = sum(int(np.prod(plan.block_shape)) for plan in planned.plans.values()) / image.size
                labels = planned.labels().compute(scheduler="threads", num_workers=3)
                faces, mid = seam_shares(truth, labels, side)
                F = score(truth, labels).F
                print(
                    f"| {kind} {args.side}³ | {side} | {halo} | {segmented:.2f} | {faces:.2f} | {mid:.2f} "
                    f"| {faces - whole_faces:+.2f} | {F:.4f} | {F - whole_F:+.4f} | {agreement(whole, labels):.4f} |",
                    flush=True,
                )


if __name__ == "__main__":
    main(sys.argv[1:])
