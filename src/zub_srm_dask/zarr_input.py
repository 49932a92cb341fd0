"""Images in from zarr and OME-Zarr.

``read_image(path)`` opens level 0 of an OME-Zarr image (or a plain zarr array) as a Dask
array with its axes and the image's pyramid, and describes how the image is stored
(``ImageStore``: its zarr format, its axes with their units, each level's shape and
coordinate transformations), for the label image written beside it. Every file is read through
``file_store.RegularFileStore`` (regular files only); the OME metadata is checked whole by
``multiscale_image`` and the array's shape and chunks against what a segmentation can plan,
so that whatever the metadata holds, reading it ends in a one-line ValueError naming what is
wrong. A colour image keeps its channel axis (``ImageSource.channel_axis``): an OME-Zarr
image's channel axis of 2 to ``zub_srm.MAX_CHANNELS`` channels by default, or the axis asked
for. Needs zarr 3 (``pip install 'zub_srm[ome-zarr]'``).
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath
from typing import Any, Literal, Optional, Tuple

import zub_srm
from zub_srm_common.text import first_line

from . import visibility
from .layout import check_plannable, regular_chunk_count

__all__ = [
    "AXIS_TYPES",
    "SPATIAL_AXES",
    "ZARR2_MARKERS",
    "ZARR3_MARKERS",
    "ImageSource",
    "MetadataError",
    "MultiscaleImage",
    "multiscale_image",
    "read_image",
]

# The characters of a library's message told: it may echo a whole malformed document.
TOLD_AT_MOST = 200

SPATIAL_AXES = ("z", "y", "x")
# The name and type of a zarr array's channel axis, as OME-Zarr names it.
CHANNEL_AXIS = {"name": "c", "type": "channel"}
AXIS_TYPES = ("space", "time", "channel")
# The files that mark a zarr node: those of zarr 3, and those of zarr 2.
ZARR3_MARKERS = ("zarr.json",)
ZARR2_MARKERS = (".zarray", ".zgroup")
ZarrFormat = Literal[2, 3]


@dataclass(frozen=True)
class ImageLevel:
    """One level of an image as stored: its path in the image's group ("" for a plain zarr
    array, which is its own level 0), its shape over every axis and its coordinate
    transformations as the metadata gives them."""

    path: str
    shape: Tuple[int, ...]
    transforms: Tuple[Mapping[str, Any], ...]


@dataclass(frozen=True)
class ImageStore:
    """How an image is stored: its folder, its zarr format (2 for OME-Zarr 0.4, 3 for 0.5),
    whether it is an OME-Zarr image or a plain zarr array, every axis as the metadata
    describes it (names, types, units; size-1 time and channel axes included), its levels,
    and the coordinate transformations of the whole multiscale image."""

    path: Path
    zarr_format: ZarrFormat
    is_ome: bool
    axes: Tuple[Mapping[str, Any], ...]
    levels: Tuple[ImageLevel, ...]
    transforms: Tuple[Mapping[str, Any], ...] = ()
    # For a plain zarr array whose channel axis is not its first: the order of its stored axes
    # that `axes` and the levels describe (channels first, as OME-Zarr has them).
    stored_order: Optional[Tuple[int, ...]] = None

    @property
    def axis_names(self) -> Tuple[str, ...]:
        return tuple(str(axis["name"]) for axis in self.axes)


@dataclass(frozen=True)
class ImageSource:
    """Level 0 of an image as a Dask array, its spatial axes, and its pyramid: for each level,
    its downsampling factor per axis relative to level 0, and the physical pixel size; for an
    image read from disk, how it is stored; and for a colour image, the axis of `array` that
    holds its channels (None for grey)."""

    array: Any
    axes: Tuple[str, ...]
    level_factors: Tuple[Tuple[int, ...], ...] = ((1, 1, 1),)
    scale: Tuple[float, ...] = field(default=())
    store: Optional[ImageStore] = None
    channel_axis: Optional[int] = None


@dataclass(frozen=True)
class MultiscaleImage:
    """What the OME metadata of an image says: its axes, and per level its path and scale;
    and, as written, the axes (units included), each level's coordinate transformations and
    those of the whole image."""

    axes: Tuple[str, ...]
    paths: Tuple[str, ...]
    scales: Tuple[Tuple[float, ...], ...]
    axes_metadata: Tuple[Mapping[str, Any], ...] = ()
    transforms: Tuple[Tuple[Mapping[str, Any], ...], ...] = ()
    image_transforms: Tuple[Mapping[str, Any], ...] = ()

    def level_factors(self) -> tuple[tuple[int, ...], ...]:
        """Each level's downsampling factor per axis relative to level 0 (at least 1)."""
        base = self.scales[0]
        return tuple(
            tuple(max(1, int(round(level / first))) for level, first in zip(scale, base)) for scale in self.scales
        )


class MetadataError(ValueError):
    """OME metadata that does not describe an image as it must."""


def read_image(path: Any, channel_axis: Optional[int] = None, *, colour: bool = True) -> ImageSource:
    """Level 0 of the OME-Zarr image at `path`, or the plain zarr array there.

    `channel_axis` (an axis of the stored array, negative from the end) holds each pixel's 1
    to ``zub_srm.MAX_CHANNELS`` channels, segmented together; without it, an OME-Zarr image's
    channel axis (named ``c`` or of type ``channel``) of 2 to MAX_CHANNELS channels is, unless
    not `colour` (a mask). Other axes of size 1 that are not spatial (time, channel) are
    dropped; an image with more time points, or more channels than are segmented together,
    is refused (ValueError), as is one whose spatial axes are not 2 or 3, one whose metadata
    is malformed, one that holds both zarr 3 and zarr 2 metadata, and one beyond what a
    segmentation can plan (``layout.MAX_CHUNKS``, ``layout.MAX_PIXELS``). A file of the store
    that is not a regular file raises file_store.NotRegularFile (a ValueError), here or when
    its chunk is read.
    """
    import zarr

    node = _open(zarr, Path(path), path)
    if isinstance(node, zarr.Array):
        return _plain_array(node, path, channel_axis)
    image = multiscale_image(dict(node.attrs), path)
    arrays = []
    for level, level_path in enumerate(image.paths):
        opened = _open(zarr, Path(path) / level_path, f"{path}: level {level} ({level_path!r})")
        if not isinstance(opened, zarr.Array):
            raise MetadataError(f"{path}: level {level} ({level_path!r}) is not a zarr array")
        if opened.ndim != len(image.axes):
            raise MetadataError(
                f"{path}: the metadata names {len(image.axes)} axes ({', '.join(image.axes)}) for an array of "
                f"{opened.ndim} dimensions"
            )
        _translation(image.transforms[level], opened.ndim, f"{path}: level {level} of the metadata's 'datasets'")
        arrays.append(opened)
    levels = tuple(
        ImageLevel(level_path, tuple(int(extent) for extent in opened.shape), transforms)
        for level_path, opened, transforms in zip(image.paths, arrays, image.transforms)
    )
    store = ImageStore(Path(path), node.metadata.zarr_format, True, image.axes_metadata, levels, image.image_transforms)
    array = _dask_array(arrays[0], path)
    channels: Optional[int]
    if channel_axis is not None:
        channels = _axis_index(channel_axis, array.ndim, path)
        if image.axes[channels] in SPATIAL_AXES:
            raise ValueError(
                f"{path}: axis {channel_axis} is the spatial axis {image.axes[channels]!r}, not one of channels"
            )
    else:
        channels = _named_channels(image, array.shape) if colour else None
    return _spatial(array, image.axes, image.level_factors(), image.scales[0], path, store, channels)


def _plain_array(node: Any, path: Any, channel_axis: Optional[int]) -> ImageSource:
    """A plain zarr array as an image: its last 2 or 3 axes spatial, or those beside its
    `channel_axis`, which it is described with first (as OME-Zarr orders them)."""
    array = _dask_array(node, path)
    if channel_axis is None:
        ndim = node.ndim
        axes = SPATIAL_AXES[-ndim:] if ndim in (2, 3) else tuple(f"dim_{i}" for i in range(ndim))
        described: Tuple[Mapping[str, Any], ...] = tuple({"name": name, "type": "space"} for name in axes)
        order = None
    else:
        channels = _axis_index(channel_axis, node.ndim, path)
        spatial = node.ndim - 1
        axes = ("c",) + (SPATIAL_AXES[-spatial:] if spatial in (2, 3) else tuple(f"dim_{i}" for i in range(spatial)))
        described = (dict(CHANNEL_AXIS),) + tuple({"name": name, "type": "space"} for name in axes[1:])
        order = (channels,) + tuple(axis for axis in range(node.ndim) if axis != channels)
        array = array.transpose(order)
        order = None if order == tuple(range(node.ndim)) else order
    level = ImageLevel("", tuple(array.shape), ({"type": "scale", "scale": [1.0] * node.ndim},))
    store = ImageStore(Path(path), node.metadata.zarr_format, False, described, (level,), stored_order=order)
    channels_at = None if channel_axis is None else 0
    return _spatial(array, axes, ((1,) * node.ndim,), (1.0,) * node.ndim, path, store, channels_at)


def _axis_index(axis: Any, ndim: int, path: Any) -> int:
    """`axis` of an array of `ndim` axes, negative from the end; ValueError beyond them."""
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral) or not -ndim <= int(axis) < ndim:
        raise ValueError(f"{path}: the channel axis {axis!r} is not one of the image's {ndim} axes")
    return int(axis) % ndim


def _named_channels(image: MultiscaleImage, shape: Sequence[int]) -> Optional[int]:
    """The axis of an OME-Zarr image that its metadata names as channels, if it holds more
    than one: a colour image (refused beyond MAX_CHANNELS channels)."""
    for axis, (described, extent) in enumerate(zip(image.axes_metadata, shape)):
        named = described.get("type") == "channel" or described.get("name") == "c"
        if named and extent > 1:
            return axis
    return None


def _open(zarr: Any, folder: Path, what: Any) -> Any:
    """The zarr array or group in `folder` (named `what` in errors), read through
    RegularFileStore; every failure to read its metadata a one-line ValueError."""
    from .file_store import NotRegularFile, RegularFileStore

    _refuse_two_formats(folder, what)
    try:
        return zarr.open(store=RegularFileStore(folder, read_only=True), mode="r")
    except NotRegularFile:
        raise
    except (FileNotFoundError, NotADirectoryError) as error:  # zarr's "nothing there" are both
        raise ValueError(f"{what}: no zarr array or group there ({type(error).__name__})") from None
    except RecursionError:
        raise ValueError(f"{what}: the zarr metadata is nested too deeply to read") from None
    except (LookupError, TypeError, ValueError, AttributeError, ArithmeticError, NotImplementedError) as error:
        told = f"{type(error).__name__}: {first_line(error, TOLD_AT_MOST)}"
        raise ValueError(f"{what}: cannot read the zarr metadata ({told})") from None


def _refuse_two_formats(folder: Path, what: Any) -> None:
    """zarr would read the zarr 3 metadata and ignore the zarr 2 one: which one describes the
    chunks on disk is not known, so neither is taken."""
    found3 = [name for name in ZARR3_MARKERS if (folder / name).exists()]
    found2 = [name for name in ZARR2_MARKERS if (folder / name).exists()]
    if found3 and found2:
        raise ValueError(
            f"{what}: holds both zarr 3 ({', '.join(found3)}) and zarr 2 ({', '.join(found2)}) metadata: "
            "remove the one that is out of date"
        )


def _dask_array(node: Any, path: Any) -> Any:
    """The zarr array as a Dask array, its shape and chunks checked first: planning an
    absurd shape would allocate without bound."""
    try:
        shape, chunks = tuple(node.shape), tuple(node.chunks)
    except (NotImplementedError, TypeError, ValueError) as error:  # a chunk grid zarr cannot describe
        raise ValueError(f"{path}: cannot read the array's chunk shape ({first_line(error, TOLD_AT_MOST)})") from None
    if any(not isinstance(extent, int) or extent < 0 for extent in shape):
        raise ValueError(f"{path}: the array's shape {list(shape)} is not one of whole numbers")
    if len(chunks) != len(shape) or any(not isinstance(chunk, int) or chunk < 1 for chunk in chunks):
        raise ValueError(f"{path}: the array's chunk shape {list(chunks)} is not one of positive whole numbers")
    check_plannable(shape, regular_chunk_count(shape, chunks), what=f"{path}: the array")
    return visibility.from_zarr(node)


def multiscale_image(attributes: Mapping[str, Any], path: Any) -> MultiscaleImage:
    """The first image of the OME ``multiscales`` metadata in a group's `attributes` (OME-Zarr
    0.5 under ``"ome"``, or earlier at the top), checked whole: raises MetadataError naming
    what is wrong."""
    container = attributes.get("ome", attributes)
    if not isinstance(container, dict):
        raise MetadataError(f"{path}: {_entry('ome', container, 'an object')}")
    multiscales = container.get("multiscales")
    if not multiscales:
        raise MetadataError(f"{path}: neither a zarr array nor an OME-Zarr image (no multiscales metadata)")
    if not isinstance(multiscales, list) or not isinstance(multiscales[0], dict):
        raise MetadataError(f"{path}: {_entry('multiscales', multiscales, 'a list of objects')}")
    image = multiscales[0]
    axes = _axes(image.get("axes"), path)
    datasets = image.get("datasets")
    if not isinstance(datasets, list) or not datasets:
        raise MetadataError(f"{path}: {_entry('datasets', datasets, 'a list of levels')}")
    paths, scales, transforms = [], [], []
    for level, dataset in enumerate(datasets):
        where = f"{path}: level {level} of the metadata's 'datasets'"
        if not isinstance(dataset, dict):
            raise MetadataError(f"{where} is {_kind(dataset)}, not an object")
        paths.append(_dataset_path(dataset.get("path"), where))
        level_transforms = dataset.get("coordinateTransformations", [])
        scales.append(_scale(level_transforms, len(axes), where))
        transforms.append(tuple(level_transforms))
    for level, scale in enumerate(scales[1:], start=1):
        if not all(math.isfinite(value / first) for value, first in zip(scale, scales[0])):
            raise MetadataError(f"{path}: level {level}'s scale {list(scale)} is out of all proportion to level 0's")
    whole = image.get("coordinateTransformations", [])
    if not isinstance(whole, list) or not all(isinstance(transform, dict) for transform in whole):
        raise MetadataError(f"{path}: the image's 'coordinateTransformations' is {_kind(whole)}, not a list of objects")
    described = tuple(dict(axis) if isinstance(axis, dict) else {"name": axis} for axis in image["axes"])
    return MultiscaleImage(axes, tuple(paths), tuple(scales), described, tuple(transforms), tuple(whole))


def _axes(axes: Any, path: Any) -> tuple[str, ...]:
    """The axes' names: objects with a name and a known type (or names alone, as OME-Zarr 0.3
    has them), each named once, the spatial ones z, y and x."""
    if not isinstance(axes, list) or not axes:
        raise MetadataError(f"{path}: {_entry('axes', axes, 'a list of axes')}")
    names: list[str] = []
    for axis in axes:
        name, kind = (axis.get("name"), axis.get("type")) if isinstance(axis, dict) else (axis, None)
        if not isinstance(name, str) or not name:
            raise MetadataError(f"{path}: an axis of the metadata is {_kind(axis)}, not an axis with a name")
        if kind is not None and kind not in AXIS_TYPES:
            raise MetadataError(f"{path}: axis {name!r} has type {kind!r}, not one of {', '.join(AXIS_TYPES)}")
        if kind is not None and (kind == "space") != (name in SPATIAL_AXES):
            raise MetadataError(
                f"{path}: axis {name!r} has type {kind!r}: the spatial axes are z, y and x, of type 'space'"
            )
        if name in names:
            raise MetadataError(f"{path}: the metadata names axis {name!r} twice")
        names.append(name)
    return tuple(names)


def _dataset_path(value: Any, where: str) -> str:
    """A level's path: relative, within the image's group."""
    if not isinstance(value, str) or not value:
        raise MetadataError(f"{where} has the path {value!r}, not a folder's name")
    parts = PurePosixPath(value).parts
    if value.startswith("/") or "\\" in value or ".." in parts:
        raise MetadataError(f"{where} has the path {value!r}, outside the image's group")
    return value


def _scale(transforms: Any, ndim: int, where: str) -> tuple[float, ...]:
    """A level's pixel size from its coordinate transformations (1 where it names none)."""
    if not isinstance(transforms, list):
        raise MetadataError(f"{where}: 'coordinateTransformations' is {_kind(transforms)}, not a list")
    for transform in transforms:
        if not isinstance(transform, dict) or not isinstance(transform.get("type"), str):
            raise MetadataError(f"{where}: a coordinate transformation is {_kind(transform)}, not one with a type")
        if transform["type"] != "scale":
            continue
        scale = transform.get("scale")
        if not isinstance(scale, list) or len(scale) != ndim or not all(_positive_finite(value) for value in scale):
            raise MetadataError(f"{where}: the scale {scale!r} is not {ndim} positive finite numbers, one per axis")
        return tuple(float(value) for value in scale)
    return (1.0,) * ndim


def _translation(transforms: Sequence[Any], ndim: int, where: str) -> Tuple[float, ...]:
    """A level's offset from its coordinate transformations (0 where it names none)."""
    for transform in transforms:
        if transform["type"] != "translation":
            continue
        offset = transform.get("translation")
        if not isinstance(offset, list) or len(offset) != ndim or not all(_finite(value) for value in offset):
            raise MetadataError(f"{where}: the translation {offset!r} is not {ndim} finite numbers, one per axis")
        return tuple(float(value) for value in offset)
    return (0.0,) * ndim


def translation(transforms: Sequence[Mapping[str, Any]], ndim: int) -> Tuple[float, ...]:
    """The offset that a level's (checked) coordinate transformations give, 0 where none."""
    return _translation(transforms, ndim, "")


def scale_of(transforms: Sequence[Mapping[str, Any]], ndim: int) -> Tuple[float, ...]:
    """The pixel size that a level's (checked) coordinate transformations give, 1 where none."""
    return _scale(list(transforms), ndim, "")


def _finite(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value)


def _positive_finite(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value) and float(value) > 0


def _kind(value: Any) -> str:
    """What a JSON value is, for an error line (never the whole value)."""
    if isinstance(value, bool):
        return "true or false"
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, (list, str)):
        kind = "list" if isinstance(value, list) else "string"
        return f"a {kind}" if value else f"an empty {kind}"
    if isinstance(value, numbers.Number):
        return "a number"
    return "null" if value is None else type(value).__name__


def _entry(name: str, value: Any, wanted: str) -> str:
    """Why the metadata's entry `name` is not what it must be."""
    if value is None:
        return f"the metadata has no {name!r}"
    return f"the metadata's {name!r} is {_kind(value)}, not {wanted}"


def _spatial(
    array: Any,
    axes: Sequence[str],
    factors: Any,
    scale: Sequence[float],
    path: Any,
    store: Optional[ImageStore],
    channel_axis: Optional[int] = None,
) -> ImageSource:
    keep = []
    for axis, (name, extent) in enumerate(zip(axes, array.shape)):
        if name in SPATIAL_AXES:
            keep.append(axis)
        elif axis == channel_axis:
            if not 1 <= extent <= zub_srm.MAX_CHANNELS:
                raise ValueError(
                    f"{path}: axis {name!r} holds {extent} channels; at most {zub_srm.MAX_CHANNELS} are segmented "
                    "together"
                )
        elif extent != 1:
            raise ValueError(f"{path}: axis {name!r} holds {extent} planes: segment one of them at a time")
    if len(keep) not in (2, 3):
        raise ValueError(f"{path}: {len(keep)} spatial axes; zub_srm segments 2-D images and 3-D volumes")
    index = tuple(slice(None) if axis in keep or axis == channel_axis else 0 for axis in range(array.ndim))
    kept_channel = None if channel_axis is None else sum(1 for axis in keep if axis < channel_axis)
    return ImageSource(
        array[index],
        tuple(axes[axis] for axis in keep),
        tuple(tuple(level[axis] for axis in keep) for level in factors),
        tuple(scale[axis] for axis in keep),
        store,
        kept_channel,
    )
