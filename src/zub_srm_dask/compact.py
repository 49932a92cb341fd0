"""A chunk's first-pass labels held between the two passes in a few bytes per region rather
than four per voxel: the smallest unsigned type that holds them, deflated."""

from __future__ import annotations

import zlib
from dataclasses import dataclass

import numpy as np

__all__ = ["DEFLATE_LEVEL", "CompactLabels", "compact"]

# zlib's fastest level: a 128³ chunk of labels deflates in tens of milliseconds, against the
# hundreds its segmentation takes, and still shrinks 20 to 30 times on typical volumes.
DEFLATE_LEVEL = 1


@dataclass(frozen=True)
class CompactLabels:
    shape: tuple[int, ...]
    dtype: str
    data: bytes

    def __sizeof__(self) -> int:
        # What Dask's memory accounting reads (through sys.getsizeof): the bytes held.
        return object.__sizeof__(self) + len(self.data)

    def expand(self) -> np.ndarray:
        flat = np.frombuffer(zlib.decompress(self.data), dtype=np.dtype(self.dtype))
        return flat.reshape(self.shape)


def compact(labels: np.ndarray, region_count: int) -> CompactLabels:
    """`labels` (1 to `region_count`) in the narrowest unsigned type, deflated."""
    narrow = np.min_scalar_type(max(int(region_count), 0))
    if narrow.kind != "u":
        narrow = np.dtype(np.uint8)
    data = zlib.compress(np.ascontiguousarray(labels, dtype=narrow).tobytes(), DEFLATE_LEVEL)
    return CompactLabels(tuple(labels.shape), narrow.str, data)
