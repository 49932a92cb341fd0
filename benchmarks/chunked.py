"""Chunked segmentation on Dask (zub_srm_dask) against the whole-array call.

    python benchmarks/chunked.py --output benchmarks/CHUNKED.md

Quality: on the quality benchmark's phantoms, for several chunkings and face variants (halo,
face rule), the share of same-truth neighbour pairs split at chunk faces against the share
split at mid-chunk planes, F against the truth (the whole-array call's beside it) and the
agreement with the whole-array labels (adapted-Rand F of one against the other). Memory: the
peak resident size of a worker against (chunk + halo) × 30 B + 500 MB, and the client's at two
volume sizes 8× apart. Speed: a synthetic uint16 volume on LocalClusters of 1, 2, 4 and 8
single-threaded workers, against the whole-array call and against the same chunks segmented
independently; the first pass, the stitch and the relabelling timed apart. `--quick` is a
smoke run in seconds.
"""

from dataclasses import dataclass

import numpy as np
from common import progress, table
from conditions import Condition, noisy_image
from phantoms import phantom
from scoring import score


@dataclass(frozen=True)
class QualityCase:
    name: str
    kind: str
    shape: tuple
    seed: int
    Q: float
    min_size: int
    chunk_sides: tuple


@dataclass(frozen=True)
class Variant:
    halo: int
    rule: str

    @property
    def name(self):
        return f"halo {self.halo}, {self.rule}"


FULL_QUALITY = (
    QualityCase("3-D blobs 192³, σ = 15, Q = 32", "blobs", (192,) * 3, 0, 32, 1, (48, 64, 96)),
    QualityCase("3-D spheres 192³, σ = 15, Q = 32", "spheres", (192,) * 3, 0, 32, 1, (48, 64, 96)),
    QualityCase("2-D cells 1024², σ = 15, Q = 128, min_size 100", "cells", (1024, 1024), 0, 128, 100,
                (128, 256, 512)),
)
QUICK_QUALITY = (
    QualityCase("3-D blobs 48³, σ = 15, Q = 32", "blobs", (48,) * 3, 0, 32, 1, (24,)),
    QualityCase("2-D cells 128², σ = 15, Q = 128, min_size 20", "cells", (128, 128), 0, 128, 20, (48,)),
)
VARIANTS = (Variant(0, "test"), Variant(16, "test"), Variant(16, "both"), Variant(8, "consistent"),
            Variant(16, "consistent"), Variant(32, "consistent"))
QUICK_VARIANTS = (Variant(0, "test"), Variant(8, "both"))


def seam_shares(truth, labels, side):
    """(share split at chunk faces, share split at mid-chunk planes), in %, of the neighbour
    pairs whose truth is one region."""
    counts = {"face": [0, 0], "mid": [0, 0]}
    for axis in range(truth.ndim):
        n = truth.shape[axis]
        for where, first in (("face", range(side - 1, n - 1, side)), ("mid", range(side // 2 - 1, n - 1, side))):
            for i in first:
                a = np.take(truth, i, axis), np.take(truth, i + 1, axis)
                b = np.take(labels, i, axis), np.take(labels, i + 1, axis)
                same = a[0] == a[1]
                counts[where][0] += int(same.sum())
                counts[where][1] += int((same & (b[0] != b[1])).sum())
    return tuple(100.0 * split / max(total, 1) for total, split in (counts["face"], counts["mid"]))


def agreement(reference, labels):
    from skimage.metrics import adapted_rand_error

    return 1.0 - float(adapted_rand_error(reference, labels)[0])


def naive_labels(image, side, keywords):
    """What map_blocks(zub_srm.segment) gives, its labels offset per chunk: the issue's baseline."""
    import dask.array as da

    import zub_srm

    blocks = da.from_array(image, chunks=side)
    labels = blocks.map_blocks(lambda block: zub_srm.segment(block, **keywords).astype(np.int64), dtype=np.int64)
    labels = labels.compute(scheduler="threads")
    offset = 0
    out = np.empty_like(labels)
    for index in np.ndindex(*blocks.numblocks):
        where = tuple(slice(i * side, (i + 1) * side) for i in index)
        out[where] = labels[where] + offset
        offset = out[where].max()
    return out


def quality_rows(cases, variants):
    import zub_srm
    import zub_srm_dask

    rows = []
    for case in cases:
        picture, truth = phantom(case.kind, case.shape, case.seed)
        image = noisy_image(picture, Condition(case.kind, "gauss", 15, "u8"), case.seed)
        keywords = {"Q": case.Q, "min_size": case.min_size}
        whole = zub_srm.segment(image, **keywords)
        whole_F = score(truth, whole).F
        progress(f"{case.name}: whole-array F {whole_F:.4f}")
        for side in case.chunk_sides:
            mid = seam_shares(truth, whole, side)
            rows.append((case.name, side, "whole array", mid, whole_F, 1.0))
            naive = naive_labels(image, side, keywords)
            rows.append((case.name, side, "map_blocks, no stitch", seam_shares(truth, naive, side),
                         score(truth, naive).F, agreement(whole, naive)))
            for variant in variants:
                import dask.array as da

                labels = zub_srm_dask.segment(da.from_array(image, chunks=side), halo=variant.halo,
                                              face_rule=variant.rule, **keywords).compute(scheduler="threads",
                                                                                          num_workers=4)
                rows.append((case.name, side, variant.name, seam_shares(truth, labels, side), score(truth, labels).F,
                             agreement(whole, labels)))
                progress(f"  chunks {side}, {variant.name}: faces {rows[-1][3][0]:.2f} %, "
                         f"mid {rows[-1][3][1]:.2f} %, F {rows[-1][4]:.4f}, agreement {rows[-1][5]:.4f}")
    return rows


def quality_section(rows):
    body = [(name, str(side), variant, f"{faces:.2f}", f"{mid:.2f}", f"{faces - mid:+.2f}", f"{F:.4f}",
             f"{agree:.4f}") for name, side, variant, (faces, mid), F, agree in rows]
    return table(["phantom", "chunk", "variant", "split at faces %", "at mid-chunk %", "excess (pp)", "F",
                  "agreement F"], body, "llrrrrrrr"[:8])
