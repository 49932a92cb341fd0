"""The OME metadata of a label image, written through ome-zarr's writer.

A label image matches its image: the same axes (their units included, size-1 time and
channel axes kept; a colour image's channel axis of size 1, its channels segmented together),
as many levels, each of the image level's spatial shape and coordinate
transformations, in the image's OME-Zarr version (0.4 in zarr 2, 0.5 in zarr 3). Each label
level samples level 0 at the nearest pixel to each of its pixels' positions, so that the
levels sit where their transformations say. Needs zarr 3 and ome-zarr.
"""

from __future__ import annotations

import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Sequence, Tuple, Union

import numpy as np

from . import zarr_input
from .output_lock import OutputInUse, output_lock

# The label image's name unless one is given: IMAGE.zarr/labels/segmentation.
DEFAULT_LABELS_NAME = "segmentation"
LABELS_GROUP = "labels"
# Where a label image points at its image, from IMAGE.zarr/labels/NAME.
SOURCE_IMAGE = "../../"
# A folder's name, not hidden: a partial output and a lock begin with a dot.
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
_MOST_NAME = 200
# How long the list of an image's labels waits for another run that updates it (a few writes).
LIST_WAIT = 30.0

Pick = Union[slice, np.ndarray]


class LabelsListBusy(RuntimeError):
    """The list of an image's labels stayed held by another run: said in one line."""


def check_label_name(name: Any) -> str:
    """`name` if it names a label image: letters, digits, ``_``, ``-`` and ``.``, not first;
    ValueError (TypeError for a non-string) otherwise."""
    if not isinstance(name, str):
        raise TypeError(f"a label image's name must be a string, not {type(name).__name__}")
    if not _NAME.fullmatch(name) or len(name) > _MOST_NAME:
        raise ValueError(
            f"{name!r} cannot name a label image: use letters, digits, '_', '-' and '.' (not first), "
            f"at most {_MOST_NAME} of them"
        )
    return name


def ome_format(zarr_format: zarr_input.ZarrFormat) -> Any:
    """ome-zarr's format for an image stored in `zarr_format`: 0.4 in zarr 2, 0.5 in zarr 3."""
    from ome_zarr.format import FormatV04, FormatV05

    return FormatV04() if zarr_format == 2 else FormatV05()


@dataclass(frozen=True)
class LabelLevel:
    """One level of a label image: its shape and coordinate transformations over every axis,
    and per axis the level-0 indices it takes (a slice, or an index array)."""

    shape: Tuple[int, ...]
    transforms: Tuple[Mapping[str, Any], ...]
    picks: Tuple[Pick, ...]


def levels_of_image(store: zarr_input.ImageStore) -> Tuple[LabelLevel, ...]:
    """The label levels that match `store`'s levels, each sampling level 0 at the nearest
    pixel to each of its pixels' centres (every f-th pixel from the first, for a level scaled
    by a whole factor f without an offset); of size 1 on every axis that is not spatial."""
    ndim = len(store.axes)
    spatial = tuple(name in zarr_input.SPATIAL_AXES for name in store.axis_names)
    base = store.levels[0]
    base_shape = tuple(extent if keep else 1 for extent, keep in zip(base.shape, spatial))
    base_scale = zarr_input.scale_of(base.transforms, ndim)
    base_offset = zarr_input.translation(base.transforms, ndim)
    levels = []
    for stored in store.levels:
        level_shape = tuple(extent if keep else 1 for extent, keep in zip(stored.shape, spatial))
        level = zarr_input.ImageLevel(stored.path, level_shape, stored.transforms)
        scale = zarr_input.scale_of(level.transforms, ndim)
        offset = zarr_input.translation(level.transforms, ndim)
        picks = tuple(
            _nearest(extent, base_extent, (o - bo) / bs, s / bs)
            for extent, base_extent, s, o, bs, bo in zip(
                level.shape, base_shape, scale, offset, base_scale, base_offset
            )
        )
        levels.append(LabelLevel(level.shape, tuple(level.transforms), picks))
    return tuple(levels)


def levels_of_factors(
    shape: Sequence[int], factors: Sequence[Sequence[int]], scale: Sequence[float]
) -> Tuple[LabelLevel, ...]:
    """Label levels downsampled by whole `factors` per axis, each level's size floored as
    ome-zarr's pyramids floor it, and its pixel size `scale` times the factors."""
    scale = tuple(scale) or (1.0,) * len(shape)
    levels = []
    for level_factors in factors:
        sizes = tuple(max(1, extent // factor) for extent, factor in zip(shape, level_factors))
        picks = tuple(slice(0, size * factor, factor) for size, factor in zip(sizes, level_factors))
        transforms = ({"type": "scale", "scale": [s * f for s, f in zip(scale, level_factors)]},)
        levels.append(LabelLevel(sizes, transforms, picks))
    return tuple(levels)


def _nearest(extent: int, base_extent: int, start: float, step: float) -> Pick:
    """The level-0 indices nearest to the centres of a level's `extent` pixels along an axis
    (at start + i·step in level-0 pixels), within level 0: a slice where they are evenly
    spaced, else an array."""
    # Half way between two pixels, the lower one: a level of a whole factor 2, offset by half
    # a pixel as ome-zarr writes its pyramids, takes every other pixel from the first, as a
    # level of any whole factor without an offset does.
    centres = start + step * np.arange(extent)
    indices = np.clip(np.ceil(centres - 0.5 - 1e-9), 0, max(base_extent - 1, 0)).astype(np.int64)
    steps = np.diff(indices)
    if extent == 0:
        return slice(0, 0)
    if extent == 1 or (steps[0] > 0 and (steps == steps[0]).all()):
        first, every = int(indices[0]), int(steps[0]) if extent > 1 else 1
        return slice(first, first + every * (extent - 1) + 1, every)
    return indices


def downsampled(base: Any, level: LabelLevel) -> Any:
    """The Dask array of `level` from the Dask array `base` of level 0."""
    import dask.array as da

    array = base
    for axis, pick in enumerate(level.picks):
        if isinstance(pick, slice):
            array = array[(slice(None),) * axis + (pick,)]
        else:
            array = da.take(array, pick, axis=axis)
    return array


def write_label_group_metadata(
    parent: Path,
    name: str,
    axes: Sequence[Mapping[str, Any]],
    levels: Sequence[LabelLevel],
    zarr_format: zarr_input.ZarrFormat,
    image_transforms: Sequence[Mapping[str, Any]] = (),
) -> None:
    """The multiscales and ``image-label`` metadata of the label image `parent`/`name`, whose
    levels are written; `parent` (the ``labels`` group, or a group of its own while the label
    image is partial) lists it."""
    import zarr
    from ome_zarr.writer import add_metadata, get_metadata, write_label_metadata, write_multiscales_metadata

    fmt = ome_format(zarr_format)
    parent_group = zarr.open_group(str(parent), mode="a", zarr_format=zarr_format)
    group = zarr.open_group(str(parent / name), mode="a", zarr_format=zarr_format)
    datasets = [
        {"path": str(index), "coordinateTransformations": [dict(transform) for transform in level.transforms]}
        for index, level in enumerate(levels)
    ]
    extra = {"coordinateTransformations": [dict(t) for t in image_transforms]} if image_transforms else {}
    write_multiscales_metadata(group, datasets, fmt=fmt, axes=[dict(axis) for axis in axes], name=name)
    if extra:  # the image's own transformations apply to its labels as to its levels
        multiscales = get_metadata(group)["multiscales"]
        multiscales[0].update(extra)
        add_metadata(group, {"multiscales": multiscales}, fmt=fmt)
    source = {"source": {"image": SOURCE_IMAGE}}
    if name in get_metadata(parent_group).get("labels", []):
        add_metadata(group, {"image-label": {**source, "version": fmt.version}}, fmt=fmt)
    else:
        write_label_metadata(parent_group, name, fmt=fmt, **source)


def list_label(labels: Path, name: str, zarr_format: zarr_input.ZarrFormat, wait: float = LIST_WAIT) -> None:
    """Adds `name` to the list of the ``labels`` group `labels` (made if it is not a zarr group
    yet), once: under a lock of its own, waited for at most `wait` seconds while another run
    updates the list (LabelsListBusy after that)."""
    deadline = time.monotonic() + wait
    while True:
        try:
            with output_lock(labels / ".labels-list"):
                _add_to_list(labels, name, zarr_format)
                return
        except OutputInUse:
            if time.monotonic() > deadline:
                raise LabelsListBusy(
                    f"{labels}: another run kept the list of labels for {wait:g} s; {name} is written but not "
                    "listed: run again"
                ) from None
            time.sleep(0.05)


def _add_to_list(labels: Path, name: str, zarr_format: zarr_input.ZarrFormat) -> None:
    import zarr
    from ome_zarr.writer import add_metadata, get_metadata

    fmt = ome_format(zarr_format)
    group = zarr.open_group(str(labels), mode="a", zarr_format=zarr_format)
    listed = list(get_metadata(group).get("labels", []))
    if name in listed:
        return
    metadata = {"labels": listed + [name]}
    if zarr_format == 3:
        metadata = {"version": fmt.version, **metadata}
    add_metadata(group, metadata, fmt=fmt)
