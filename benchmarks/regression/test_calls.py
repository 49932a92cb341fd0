"""A handful of representative calls, timed with pytest-benchmark for everyday comparison of
two builds (CONTRIBUTING.md says how; `pip install ".[bench]"` brings the plugin). Each
records a digest of its labels in the saved run's `extra_info`, so that a comparison shows
whether the labels changed too (compare_labels.py).

    python -m pytest benchmarks/regression --benchmark-autosave      # the previous build
    python -m pytest benchmarks/regression --benchmark-compare       # this build, against it
"""

import hashlib
from functools import lru_cache

import images
import numpy as np
import pytest

import zub_srm

ROUNDS = 9  # timed calls per case, after one warm-up call (which fills the table cache)


@lru_cache(maxsize=None)
def image(name):
    made = {
        "2-D uint8": images.blobs_2d,
        "2-D uint16": lambda: images.to_uint16(images.blobs_2d()),
        "2-D float32": lambda: images.to_float32(images.blobs_2d()),
        "3-D uint8": images.blobs_3d,
        "2-D colour": images.colour_2d,
    }[name]()
    made.setflags(write=False)
    return made


@lru_cache(maxsize=None)
def mask(name):
    made = images.disc_mask(image(name).shape[:2] if "colour" in name else image(name).shape)
    made.setflags(write=False)
    return made


# (case, image, keywords of zub_srm.segment): the pixel types, the dimensions, colour, a mask,
# Q="auto", the smoothed order and a minimum size.
CASES = [
    ("grey uint8", "2-D uint8", {}),
    ("grey uint16", "2-D uint16", {}),
    ("grey float32", "2-D float32", {"data_range": (0.0, 1.0)}),
    ("volume uint8", "3-D uint8", {}),
    ("colour", "2-D colour", {"channel_axis": -1}),
    ("mask", "2-D uint8", {"mask": "disc"}),
    ("auto", "2-D uint8", {"Q": "auto"}),
    ("order_sigma and min_size", "2-D uint8", {"order_sigma": 2.0, "min_size": 64}),
]


def record(benchmark, labels):
    benchmark.extra_info["regions"] = int(labels.max())
    benchmark.extra_info["labels_sha1"] = hashlib.sha1(np.ascontiguousarray(labels).tobytes()).hexdigest()


@pytest.mark.parametrize("case, name, keywords", CASES, ids=[case for case, _, _ in CASES])
def test_segment(benchmark, case, name, keywords):
    pixels = image(name)
    if keywords.get("mask") == "disc":
        keywords = {**keywords, "mask": mask(name)}
    labels = benchmark.pedantic(zub_srm.segment, (pixels,), keywords, rounds=ROUNDS, warmup_rounds=1)
    assert labels.shape == pixels.shape[:2] if "colour" in name else labels.shape == pixels.shape
    assert labels.max() > 1
    record(benchmark, labels)


def test_chunked(benchmark):
    """zub_srm_dask.segment on the volume in 64³ chunks, graph and all, on Dask's threads."""
    da = pytest.importorskip("dask.array")
    import zub_srm_dask

    volume = image("3-D uint8")

    def run():
        return zub_srm_dask.segment(da.from_array(volume, chunks=64)).compute(scheduler="threads", num_workers=2)

    labels = benchmark.pedantic(run, rounds=ROUNDS, warmup_rounds=1)
    assert labels.shape == volume.shape and labels.max() > 1
    record(benchmark, labels)
