"""The 2-D halo against the chunk side, on the quality benchmark's cells phantom (1024², Gaussian
noise σ = 15): F against the truth and agreement with the whole-array call, for the default
halo (256) and the narrower ones it replaced (96, the default before) or considered (128). A
2-D halo crosses as many chunks as its width takes.

    python benchmarks/chunked/chunked_halo_2d.py
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "shared"))  # the helpers the studies share

import dask.array as da
import numpy as np
from chunked import agreement
from conditions import Condition, noisy_image
from phantoms import phantom
from scoring import score

import zub_srm
import zub_srm_dask

SETTINGS = ((32, 1), (128, 100))  # (Q, min_size)
SIDES = (128, 256, 512)
HALOS = (96, 128, None)  # None: zub_srm_dask.DEFAULT_HALO[2]


def main():
    picture, truth = phantom("cells", (1024, 1024), 0)
    image = noisy_image(picture, Condition("cells", "gauss", 15, "u8"), 0)
    print(f"cells 1024², {len(np.unique(truth))} regions in the truth, default 2-D halo {zub_srm_dask.DEFAULT_HALO[2]}")
    print("| Q, min_size | chunks | halo | pixels segmented / pixels | F | F − whole F | agreement |")
    print("|---|---:|---|---:|---:|---:|---:|")
    for Q, min_size in SETTINGS:
        whole = zub_srm.segment(image, Q=Q, min_size=min_size)
        whole_F = score(truth, whole).F
        for side in SIDES:
            for halo in HALOS:
                planned = zub_srm_dask.prepare(da.from_array(image, chunks=side), Q=Q, min_size=min_size, halo=halo)
                segmented = sum(int(np.prod(plan.block_shape)) for plan in planned.plans.values()) / image.size
                labels = planned.labels().compute(scheduler="threads", num_workers=3)
                F = score(truth, labels).F
                print(
                    f"| {Q}, {min_size} | {side} | {'default' if halo is None else halo} | {segmented:.1f} | {F:.4f} "
                    f"| {F - whole_F:+.4f} | {agreement(whole, labels):.4f} |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
