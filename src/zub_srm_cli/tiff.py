"""TIFF files, through tifffile: the series to read, its axes and metadata, and a result
written back with the same axes, resolution and ImageJ or OME metadata."""

from __future__ import annotations

import json
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from zub_srm_cli.vocabulary import COLOUR_AXIS, Header, InputError, Layout, Opened, TiffMetadata, require

SERIES_LISTED = 5

# ImageJ keys that tifffile computes from the data when it writes.
IMAGEJ_STRUCTURE = {"ImageJ", "images", "channels", "slices", "frames", "hyperstack", "axes"}
IMAGEJ_TYPES = ("uint8", "uint16")
# The OME Pixels attributes that say what a pixel measures.
OME_PIXEL_SIZES = tuple(
    f"{name}{unit}"
    for name in ("PhysicalSizeX", "PhysicalSizeY", "PhysicalSizeZ", "TimeIncrement")
    for unit in ("", "Unit")
)
# The OME Channel attributes that say what a channel holds: its name, colour, fluorophore and
# the light it was taken in (the ones tifffile writes).
OME_CHANNEL_ATTRIBUTES = (
    "Name",
    "AcquisitionMode",
    "Color",
    "ContrastMethod",
    "EmissionWavelength",
    "EmissionWavelengthUnit",
    "ExcitationWavelength",
    "ExcitationWavelengthUnit",
    "Fluor",
    "IlluminationType",
    "NDFilter",
    "PinholeSize",
    "PinholeSizeUnit",
    "PockelCellSetting",
)
GREY_PHOTOMETRIC = {"MINISBLACK": "minisblack", "MINISWHITE": "miniswhite"}
COLOUR_PHOTOMETRIC = {"RGB", "YCBCR"}
ALPHA_SAMPLES = {1, 2}  # associated and unassociated alpha; other extra samples are data


def describe_series(series: Any) -> str:
    return f"{'x'.join(map(str, series.shape))} {series.dtype}"


def _choose_series(tif: Any, path: Path, chosen: int | None) -> tuple[int, Any]:
    count = len(tif.series)
    if count == 0:
        raise InputError(f"{path}: cannot read this TIFF file (it holds no image)")
    if count == 1 and chosen in (None, 0):
        return 0, tif.series[0]
    listed = ", ".join(f"{i}: {describe_series(s)}" for i, s in enumerate(tif.series[:SERIES_LISTED]))
    if count > SERIES_LISTED:
        listed += f", and {count - SERIES_LISTED} more"
    if chosen is None:
        raise InputError(f"{path}: holds {count} series ({listed}); choose one with --series N")
    if chosen >= count:
        raise InputError(f"{path}: has no series {chosen}; it holds {count} ({listed})")
    return chosen, tif.series[chosen]


@contextmanager
def open_tiff(file: BinaryIO, path: Path, name: str, chosen: int | None) -> Iterator[Opened]:
    tifffile = require("tifffile", "cli")
    with tifffile.TiffFile(file) as tif:
        index, series = _choose_series(tif, path, chosen)
        page = series.keyframe
        shape, axes = tuple(series.shape), series.axes
        at = axes.find(COLOUR_AXIS)
        colour = _has_colour(page, shape[at] if at >= 0 else 1, path)
        if at >= 0:
            # Colour samples go last, as the conversion to luminance takes them; of grey with
            # alpha (or other extra samples) only the grey is kept.
            shape, axes = shape[:at] + shape[at + 1 :], axes[:at] + axes[at + 1 :]
            if colour:
                shape, axes = shape + (series.shape[at],), axes + COLOUR_AXIS
        header = Header(shape, series.dtype, axes)
        metadata = TiffMetadata(
            kind=_kind(tif),
            photometric=GREY_PHOTOMETRIC.get(page.photometric.name, "minisblack"),
            resolution=_resolution(page),
            resolution_unit=_tag(page, "ResolutionUnit"),
            extra=_extra(tif, index, series),
        )

        def load() -> np.ndarray:
            image = series.asarray()
            if at < 0:
                return image
            return np.moveaxis(image, at, -1) if colour else np.take(image, 0, axis=at)

        yield Opened(header, load, metadata)


def _has_colour(page: Any, samples: int, path: Path) -> bool:
    """Whether the pixels are colours; refuses the photometric interpretations not read here."""
    photometric = page.photometric.name
    if photometric in COLOUR_PHOTOMETRIC:
        return True
    alpha = [sample for sample in page.extrasamples if sample in ALPHA_SAMPLES]
    if photometric in GREY_PHOTOMETRIC and len(alpha) == samples - 1:
        return False
    if photometric in GREY_PHOTOMETRIC:
        raise InputError(f"{path}: TIFF of {samples} grey samples a pixel, which zub-srm cannot place")
    raise InputError(f"{path}: TIFF of photometric {photometric}; zub-srm reads grey and RGB TIFFs")


def _resolution(page: Any) -> tuple[Any, Any] | None:
    x, y = _tag(page, "XResolution"), _tag(page, "YResolution")
    return (x, y) if x and y else None


def _tag(page: Any, name: str) -> Any:
    tag = page.tags.get(name)
    return None if tag is None else tag.value


def _kind(tif: Any) -> str:
    if tif.is_imagej:
        return "imagej"
    if tif.is_ome:
        return "ome"
    return "shaped"


def _extra(tif: Any, index: int, series: Any) -> dict[str, Any]:
    """The metadata that a result written back keeps as it was read."""
    tifffile = require("tifffile", "cli")
    if tif.is_imagej:
        return {key: value for key, value in (tif.imagej_metadata or {}).items() if key not in IMAGEJ_STRUCTURE}
    if tif.is_ome:
        images = tifffile.xml2dict(tif.ome_metadata).get("OME", {}).get("Image", [])
        images = images if isinstance(images, list) else [images]
        pixels = images[index].get("Pixels", {}) if index < len(images) else {}
        kept = {key: pixels[key] for key in OME_PIXEL_SIZES if key in pixels}
        channels = _ome_channels(pixels, series)
        return {**kept, "Channel": channels} if channels else kept
    description = series.keyframe.shaped_description if series.kind == "shaped" else None
    try:
        metadata = json.loads(description) if description else {}
    except ValueError:  # tifffile's older description, "shape=(...)", holds nothing else
        metadata = {}
    return {key: value for key, value in metadata.items() if key not in ("shape", "axes")}


def _ome_channels(pixels: dict[str, Any], series: Any) -> list[dict[str, Any]]:
    """What the OME Channel elements of a grey image say of each channel, one entry a channel of
    the C axis (or the one channel of an image without it); none for colour samples, which the
    result does not keep, or where their count does not match the C axis."""
    channels = pixels.get("Channel", [])
    channels = channels if isinstance(channels, list) else [channels]
    axes = series.axes
    count = series.shape[axes.index("C")] if "C" in axes else 1
    if COLOUR_AXIS in axes or len(channels) != count or not all(isinstance(c, dict) for c in channels):
        return []
    described = [{key: c[key] for key in OME_CHANNEL_ATTRIBUTES if key in c} for c in channels]
    return described if any(described) else []


def _channels_placed(image: np.ndarray, layout: Layout) -> tuple[np.ndarray, Layout, str | None]:
    """An image with channels as TIFF holds it: red, green and blue as RGB samples, other
    channels as an axis before Y and X. Returns the image, its layout and its photometric
    interpretation, where the channels decide it."""
    at = layout.channel_axis
    if at is None:
        return image, layout, None
    if layout.axes[at] == COLOUR_AXIS:
        return image, layout, "rgb"
    before = layout.axes.index("Y")
    if at < before:
        return image, layout, None
    letters, sizes = list(layout.axes), list(layout.shape)
    letters.insert(before, letters.pop(at))
    sizes.insert(before, sizes.pop(at))
    placed = Layout("".join(letters), tuple(sizes), layout.dtype, before)
    return np.moveaxis(image, at, before), placed, None


def write_tiff(file: BinaryIO, image: np.ndarray, layout: Layout, metadata: TiffMetadata | None) -> None:
    tifffile = require("tifffile", "cli")
    metadata = metadata or TiffMetadata("shaped")
    image, layout, photometric = _channels_placed(image, layout)
    options: dict[str, Any] = {"photometric": photometric or metadata.photometric}
    if metadata.resolution is not None:
        options.update(resolution=metadata.resolution, resolutionunit=metadata.resolution_unit)
    imagej_holds_it = photometric != "rgb" or layout.dtype.name == "uint8"  # ImageJ's RGB is 8-bit
    if metadata.kind == "imagej" and layout.dtype.name in IMAGEJ_TYPES and imagej_holds_it:
        # ImageJ has no axis of unknown meaning: a plain stack is its slices.
        axes = "".join("Z" if letter in "IQ" else letter for letter in layout.axes)
        tifffile.imwrite(file, image, imagej=True, metadata={**metadata.extra, "axes": axes}, **options)
    elif metadata.kind == "ome":
        tifffile.imwrite(file, image, ome=True, metadata={**metadata.extra, "axes": layout.axes}, **options)
    else:
        # tifffile's own JSON description; it also takes an ImageJ file cast to uint32, which
        # ImageJ cannot hold, with its axes and resolution.
        extra = metadata.extra if metadata.kind == "shaped" else {}
        tifffile.imwrite(file, image, metadata={**extra, "axes": layout.axes}, **options)
