"""Colour made grey: the luminance of red, green and blue, as ``zub-srm --grey`` takes it of
an image file and of a zarr image."""

from __future__ import annotations

import numpy as np

__all__ = ["LUMA", "to_grey"]

# ITU-R BT.601 luma weights of red, green and blue, as most image software uses.
LUMA = np.array([0.299, 0.587, 0.114])


def to_grey(image: np.ndarray) -> np.ndarray:
    """Luminance of an image with red, green and blue last (and maybe alpha, dropped)."""
    grey = image[..., :3].astype(np.float64) @ LUMA
    if image.dtype.kind in "ui":
        limits = np.iinfo(image.dtype)
        return np.clip(np.rint(grey), limits.min, limits.max).astype(image.dtype)
    return grey
