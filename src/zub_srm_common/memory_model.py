"""The working memory of a segmentation per pixel: the one model behind the sizing of Dask
workers (``zub_srm_dask.cluster.worker_bytes``), the command's pool of worker processes
(``zub_srm_cli.memory``), the memory the README states and the chunked benchmark's budget.

It follows the tables the extension allocates (``src/srm/region_forest.hpp``,
``src/srm/pair_order.hpp``, ``src/srm/segmentation_engine.hpp``); what each caller holds
besides (its process, the image, the labels) is the caller's to add."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

__all__ = ["REGION_BYTES", "REGION_BYTES_PER_CHANNEL", "PAIR_CODE_BYTES", "segmenter_bytes_per_pixel"]

# The region forest per pixel: one 32-bit link (a parent, or a root's size) and a mean level
# per channel (8 B each).
REGION_BYTES = 4
REGION_BYTES_PER_CHANNEL = 8
# A pair of neighbouring pixels in the visiting order: its 32-bit code, one pair per axis and
# pixel; 32-bit grey levels sort the codes through a second array of the same size.
PAIR_CODE_BYTES = 4
# A float image is segmented as 16-bit levels, a copy of its pixels.
FLOAT_LEVEL_BYTES = 2


def segmenter_bytes_per_pixel(ndim: int, dtype: npt.DTypeLike, channels: int = 1) -> int:
    """The bytes `zub_srm.segment` works with per pixel of an `ndim`-dimensional image of
    `dtype` with `channels` channels, besides the image it reads and the labels it returns:
    the region tables, the pair codes (twice for 32-bit grey levels, while they are sorted)
    and, for floats, the 16-bit levels they are segmented as."""
    kind = np.dtype(dtype)
    floats = kind.kind == "f"
    sorted_twice = not floats and kind.itemsize == 4
    pairs = PAIR_CODE_BYTES * ndim * (2 if sorted_twice else 1)
    levels = FLOAT_LEVEL_BYTES * channels if floats else 0
    return REGION_BYTES + REGION_BYTES_PER_CHANNEL * channels + pairs + levels
