"""Segmenting an image as the widget's settings say, with an optional mask.

Where `zub_srm.segment` accepts ``mask=``, the mask is passed to it; otherwise the bounding box of
the mask is segmented and the labels outside the mask are set to 0 afterwards. Either way the
result holds 0 outside the mask and the regions numbered 1 to k inside. `segment_with_q` also
gives the Q the segmentation used, the one ``Q="auto"`` chose where it was asked for.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, replace
from importlib import metadata
from typing import Any

import numpy as np

import zub_srm

AUTO_Q = zub_srm.AUTO_Q
"""The value of `Settings.Q` that has `zub_srm.segment` choose Q from the image."""

IMAGE_RANGE = "image"
"""The value of `Settings.data_range` that takes a float image's own smallest and largest values."""


@dataclass(frozen=True)
class Settings:
    """The widget's settings of `zub_srm.segment`.

    Parameters
    ----------
    Q : float or "auto"
        The scale: larger values keep more, smaller regions; "auto" has `zub_srm.segment` choose
        it from the image (see `zub_srm.estimate_q`).
    min_size : int or None
        Regions smaller than this join a neighbour after the merge pass; None leaves it to
        `zub_srm.segment` (1, or with Q "auto" 200, 1000 in 3-D, under which a region stays only
        if it stands out of the noise).
    bits : int or None
        The image's bit depth, ``levels = 2 ** bits``; None takes the dtype's whole range.
    statistical_levels : int or None
        The grey levels the merge test's statistics count; None takes ``levels``.
    channel_axis : int or None
        The axis of the image's array that holds 1 to 4 channels (colour, say), segmented
        together; None: the image is grey.
    data_range : (float, float), "image" or None
        For float images, the values ``(low, high)`` they span; "image": the image's own smallest
        and largest (finite) values, inside the mask if there is one (see `with_image_range`);
        None: `zub_srm.segment`'s default, ``(0, 1)``.
    order_sigma : float or None
        Visit the pixel pairs in the order of the image smoothed by a Gaussian of this standard
        deviation; None: of the image itself.
    """

    Q: float | str = zub_srm.DEFAULT_Q
    min_size: int | None = 1
    bits: int | None = None
    statistical_levels: int | None = None
    channel_axis: int | None = None
    data_range: tuple[float, float] | str | None = None
    order_sigma: float | None = None

    @classmethod
    def from_record(cls, record: dict[str, Any]) -> Settings:
        """The settings of a record of `dataclasses.asdict` that went through JSON (lists back to tuples)."""
        data_range = record.get("data_range")
        return cls(**{**record, "data_range": tuple(data_range) if isinstance(data_range, list) else data_range})

    def keywords(self) -> dict[str, Any]:
        """The keyword arguments of `zub_srm.segment` for these settings (those left to its
        defaults left out, but for ``levels``, ``statistical_levels`` and ``channel_axis``)."""
        if self.data_range == IMAGE_RANGE:
            raise ValueError('data_range "image" is found from the image first: see with_image_range')
        optional = {"min_size": self.min_size, "data_range": self.data_range, "order_sigma": self.order_sigma}
        return {
            "Q": self.Q,
            **{name: value for name, value in optional.items() if value is not None},
            "levels": self.levels,
            "statistical_levels": self.statistical_levels,
            "channel_axis": self.channel_axis,
        }

    @property
    def levels(self) -> int | None:
        """The ``levels`` of `zub_srm.segment`: ``2 ** bits``, or None for the dtype's range."""
        return None if self.bits is None else 2**self.bits

    def as_metadata(self) -> dict[str, Any]:
        """These settings, and the ``levels`` they give, as a Labels layer's metadata records them."""
        return {**asdict(self), "levels": self.levels}


# How a mask is applied, as a Labels layer's record says: by `zub_srm.segment` itself.
MASK_METHOD = "segment(mask=)"


def spatial_shape(shape: tuple[int, ...], channel_axis: int | None) -> tuple[int, ...]:
    """The shape of an image's pixel grid: its array's shape without the channel axis."""
    if channel_axis is None:
        return tuple(shape)
    at = channel_axis % len(shape)
    return tuple(extent for axis, extent in enumerate(shape) if axis != at)


def with_image_range(settings: Settings, image: np.ndarray, mask: np.ndarray | None = None) -> Settings:
    """The settings with a data range of "image" replaced by the image's smallest and largest
    finite values (inside the mask, if given); other settings unchanged.

    For an image of one value, the range is that value to that value + 1.

    Raises
    ------
    ValueError
        For an integer image (its levels are its values), or one without a finite value to look at.
    """
    if settings.data_range != IMAGE_RANGE:
        return settings
    values = np.asarray(image)
    if not np.issubdtype(values.dtype, np.floating):
        raise ValueError(f"the data range of the image's values is for float images, not {values.dtype}")
    if mask is not None:
        if settings.channel_axis is not None:
            values = np.moveaxis(values, settings.channel_axis, -1)
        values = values[np.asarray(mask, dtype=bool)]
    finite = np.isfinite(values)
    low = float(np.min(values, where=finite, initial=np.inf))
    high = float(np.max(values, where=finite, initial=-np.inf))
    if low > high:
        where = " inside the mask" if mask is not None else ""
        raise ValueError(f"the image holds no finite value{where} to take its data range from")
    return replace(settings, data_range=(low, high if high > low else low + 1.0))


def segment_with_q(image: np.ndarray, settings: Settings, mask: np.ndarray | None = None) -> tuple[np.ndarray, float]:
    """`segment_layer_data`, and the Q it used: the one ``Q="auto"`` chose, or Q itself.

    Returns
    -------
    labels : numpy.ndarray of int32
        As `segment_layer_data` returns them.
    q : float
        The Q of the segmentation.
    """
    settings = with_image_range(settings, image, mask)
    keywords = settings.keywords()
    if mask is None:
        return segment_reporting_q(image, keywords)
    mask = np.asarray(mask, dtype=bool)
    grid = spatial_shape(image.shape, settings.channel_axis)
    if mask.shape != grid:
        raise ValueError(f"the mask's shape {mask.shape} is not the image's {grid}")
    labels, q = segment_reporting_q(image, {**keywords, "mask": mask})
    labels[~mask] = 0
    return _numbered_consecutively(labels), q


def segment_reporting_q(image: np.ndarray, keywords: dict[str, Any]) -> tuple[np.ndarray, float]:
    """``zub_srm.segment(image, **keywords)`` and the Q it used (for ``Q="auto"``, the one it chose)."""
    if keywords["Q"] != AUTO_Q:
        return zub_srm.segment(image, **keywords), float(keywords["Q"])
    labels, chosen = zub_srm.segment(image, **keywords, return_q=True)
    return labels, chosen


def segment_layer_data(image: np.ndarray, settings: Settings, mask: np.ndarray | None = None) -> np.ndarray:
    """Segments a 2-D image or 3-D volume, grey or of 1 to 4 channels; with a mask, labels 0 outside it.

    Parameters
    ----------
    image : numpy.ndarray
        2-D or 3-D, of uint8, uint16 or uint32 grey levels (or floats in ``settings.data_range``), with one more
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
    return segment_with_q(image, settings, mask)[0]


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
    mask_name: str | None = None,
    regions: int | None = None,
    q_chosen: float | None = None,
) -> dict[str, Any]:
    """The record a Labels layer keeps of how it was made, under its metadata's key "zub_srm"
    (`regions`: the labels' largest, if known, not to look through them again; `q_chosen`: the
    Q the segmentation used, the one auto chose, or Q itself if not given)."""
    if regions is None:
        regions = int(labels.max()) if labels.size else 0
    return {
        "image": image_name,
        **settings.as_metadata(),
        "Q_chosen": q_chosen if q_chosen is not None or settings.Q == AUTO_Q else float(settings.Q),
        "mask": mask_name,
        "mask_applied_by": MASK_METHOD if mask_name is not None else None,
        "scope": scope,
        "regions": regions,
        "zub_srm_version": _installed_version(),
    }


def _installed_version() -> str | None:
    try:
        return metadata.version("zub_srm")
    except metadata.PackageNotFoundError:
        return None
