"""Segmenting an image as the widget's settings say, with an optional mask.

Where `zub_srm.segment` accepts ``mask=``, the mask is passed to it; otherwise the bounding box of
the mask is segmented and the labels outside the mask are set to 0 afterwards. Either way the
result holds 0 outside the mask and the regions numbered 1 to k inside.
"""

from __future__ import annotations

import functools
from dataclasses import asdict, dataclass
from importlib import metadata
from typing import Any, Optional

import numpy as np

import zub_srm


@dataclass(frozen=True)
class Settings:
    """The widget's settings of `zub_srm.segment`.

    Parameters
    ----------
    Q : float
        The scale: larger values keep more, smaller regions.
    min_size : int
        Regions smaller than this join a neighbour after the merge pass.
    bits : int or None
        The image's bit depth, ``levels = 2 ** bits``; None takes the dtype's whole range.
    statistical_levels : int or None
        The grey levels the merge test's statistics count; None takes ``levels``.
    channel_axis : int or None
        The axis of the image's array that holds 1 to 4 channels (colour, say), segmented
        together; None: the image is grey.
    """

    Q: float = 32.0
    min_size: int = 1
    bits: Optional[int] = None
    statistical_levels: Optional[int] = None
    channel_axis: Optional[int] = None

    def keywords(self) -> dict[str, Any]:
        """The keyword arguments of `zub_srm.segment` for these settings."""
        return {
            "Q": self.Q,
            "min_size": self.min_size,
            "levels": None if self.bits is None else 2**self.bits,
            "statistical_levels": self.statistical_levels,
            "channel_axis": self.channel_axis,
        }

    def as_metadata(self) -> dict[str, Any]:
        """These settings, and the ``levels`` they give, as a Labels layer's metadata records them."""
        return {**asdict(self), "levels": self.keywords()["levels"]}


@functools.lru_cache(maxsize=None)
def segment_takes_mask() -> bool:
    """Whether this build of `zub_srm.segment` takes the ``mask=`` keyword (tried on a 2 x 2 image)."""
    tiny = np.zeros((2, 2), np.uint8)
    try:
        zub_srm.segment(tiny, mask=np.ones(tiny.shape, bool))
    except TypeError:
        return False
    return True


def mask_method() -> str:
    """How a mask is applied: by `zub_srm.segment` itself, or by zeroing its labels afterwards."""
    return "segment(mask=)" if segment_takes_mask() else "labels outside set to 0"


def spatial_shape(shape: tuple[int, ...], channel_axis: Optional[int]) -> tuple[int, ...]:
    """The shape of an image's pixel grid: its array's shape without the channel axis."""
    if channel_axis is None:
        return tuple(shape)
    at = channel_axis % len(shape)
    return tuple(extent for axis, extent in enumerate(shape) if axis != at)


def segment_layer_data(image: np.ndarray, settings: Settings, mask: Optional[np.ndarray] = None) -> np.ndarray:
    """Segments a 2-D image or 3-D volume, grey or of 1 to 4 channels; with a mask, labels 0 outside it.

    Parameters
    ----------
    image : numpy.ndarray
        2-D or 3-D, of uint8, uint16 or uint32 grey levels (or floats in [0, 1]), with one more
        axis, ``settings.channel_axis``, if it has channels.
    settings : Settings
        The arguments of `zub_srm.segment`.
    mask : numpy.ndarray of bool, optional
        The shape of the image's pixel grid (without the channel axis); True where pixels are
        segmented.

    Returns
    -------
    numpy.ndarray of int32
        The shape of the image's pixel grid: 0 outside the mask, the regions numbered 1 to k inside.
    """
    keywords = settings.keywords()
    if mask is None:
        return zub_srm.segment(image, **keywords)
    mask = np.asarray(mask, dtype=bool)
    grid = spatial_shape(image.shape, settings.channel_axis)
    if mask.shape != grid:
        raise ValueError(f"the mask's shape {mask.shape} is not the image's {grid}")
    if segment_takes_mask():
        labels = zub_srm.segment(image, mask=mask, **keywords)
    else:
        labels = np.zeros(grid, np.int32)
        box = _bounding_box(mask)
        if box is None:
            return labels
        cut = list(box)
        if settings.channel_axis is not None:
            cut.insert(settings.channel_axis % image.ndim, slice(None))
        labels[box] = zub_srm.segment(image[tuple(cut)], **keywords)
    labels[~mask] = 0
    return _numbered_consecutively(labels)


def _bounding_box(mask: np.ndarray) -> Optional[tuple[slice, ...]]:
    box = []
    for axis in range(mask.ndim):
        hits = np.flatnonzero(mask.any(axis=tuple(other for other in range(mask.ndim) if other != axis)))
        if hits.size == 0:
            return None
        box.append(slice(hits[0], hits[-1] + 1))
    return tuple(box)


def _numbered_consecutively(labels: np.ndarray) -> np.ndarray:
    """Renumbers the labels left after masking 1 to k, keeping their order; 0 stays 0."""
    present = np.zeros(int(labels.max()) + 1, bool)
    present[labels.ravel()] = True
    present[0] = False
    if present[1:].all():
        return labels
    new_numbers = np.cumsum(present, dtype=np.int32)
    new_numbers[0] = 0
    return new_numbers[labels]


def labels_metadata(
    image_name: str,
    settings: Settings,
    scope: str,
    labels: np.ndarray,
    mask_name: Optional[str] = None,
    regions: Optional[int] = None,
) -> dict[str, Any]:
    """The record a Labels layer keeps of how it was made, under its metadata's key "zub_srm"
    (`regions`: the labels' largest, if known, not to look through them again)."""
    if regions is None:
        regions = int(labels.max()) if labels.size else 0
    return {
        "image": image_name,
        **settings.as_metadata(),
        "mask": mask_name,
        "mask_applied_by": mask_method() if mask_name is not None else None,
        "scope": scope,
        "regions": regions,
        "zub_srm_version": _installed_version(),
    }


def _installed_version() -> Optional[str]:
    try:
        return metadata.version("zub_srm")
    except metadata.PackageNotFoundError:
        return None
