"""A chunk's first-pass labels held between the two passes in a few bytes per region rather
than four per voxel: the smallest unsigned type that holds them, compressed with Zstandard."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numcodecs import Zstd

__all__ = ["COMPRESSION_LEVEL", "CompactLabels", "compact"]

# Zstandard's fastest standard level: a 256³ chunk of uint16 labels compresses in about 20 ms
# and expands in about as long, against the seconds its segmentation takes, about 30 times
# smaller (zlib's fastest level took three times as long both ways and shrank them 19 times).
COMPRESSION_LEVEL = 1


@dataclass(frozen=True)
class CompactLabels:
    shape: tuple[int, ...]
    dtype: str
    data: bytes

    def __sizeof__(self) -> int:
        # What Dask's memory accounting reads (through sys.getsizeof): the bytes held.
        return object.__sizeof__(self) + len(self.data)

    def expand(self) -> np.ndarray:
        flat = np.frombuffer(Zstd(level=COMPRESSION_LEVEL).decode(self.data), dtype=np.dtype(self.dtype))
        return flat.reshape(self.shape)


def compact(labels: np.ndarray, region_count: int) -> CompactLabels:
    """`labels` (1 to `region_count`) in the narrowest unsigned type, compressed."""
    narrow = np.min_scalar_type(max(int(region_count), 0))
    if narrow.kind != "u":
        narrow = np.dtype(np.uint8)
    data = bytes(Zstd(level=COMPRESSION_LEVEL).encode(np.ascontiguousarray(labels, dtype=narrow)))
    return CompactLabels(tuple(labels.shape), narrow.str, data)
