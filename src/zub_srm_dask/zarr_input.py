"""Images in from zarr and OME-Zarr.

``read_image(path)`` opens level 0 of an OME-Zarr image (or a plain zarr array) as a Dask
array with its axes and the image's pyramid. Needs zarr 3 (``pip install 'zub_srm[ome-zarr]'``).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, List, Tuple

from . import visibility

SPATIAL_AXES = ("z", "y", "x")


@dataclass(frozen=True)
class ImageSource:
    """Level 0 of an image as a Dask array, its spatial axes, and its pyramid: for each level,
    its downsampling factor per axis relative to level 0, and the physical pixel size."""

    array: Any
    axes: Tuple[str, ...]
    level_factors: Tuple[Tuple[int, ...], ...] = ((1, 1, 1),)
    scale: Tuple[float, ...] = field(default=())


def read_image(path: Any) -> ImageSource:
    """Level 0 of the OME-Zarr image at `path`, or the plain zarr array there.

    Axes of size 1 that are not spatial (time, channel) are dropped; an image with more than
    one channel or time point is refused (ValueError), as is one whose spatial axes are not 2
    or 3.
    """
    import zarr

    try:
        node = zarr.open(str(path), mode="r")
    except (FileNotFoundError, ValueError) as error:  # zarr's "not found" errors are both
        raise ValueError(f"{path}: no zarr array or group there ({type(error).__name__})") from None
    if isinstance(node, zarr.Array):
        axes = SPATIAL_AXES[-node.ndim :] if node.ndim in (2, 3) else tuple(f"dim_{i}" for i in range(node.ndim))
        return _spatial(visibility.from_zarr(node), axes, ((1,) * node.ndim,), (1.0,) * node.ndim, path)
    attributes = dict(node.attrs)
    multiscales = attributes.get("ome", attributes).get("multiscales")
    if not multiscales:
        raise ValueError(f"{path}: neither a zarr array nor an OME-Zarr image (no multiscales metadata)")
    image = multiscales[0]
    axes = tuple(axis["name"] if isinstance(axis, dict) else str(axis) for axis in image["axes"])
    datasets = image["datasets"]
    scales = [_scale_of(dataset, len(axes)) for dataset in datasets]
    factors = tuple(
        tuple(max(1, int(round(level / base))) if base else 1 for level, base in zip(scale, scales[0]))
        for scale in scales
    )
    return _spatial(visibility.from_zarr(node[datasets[0]["path"]]), axes, factors, tuple(scales[0]), path)


def _scale_of(dataset: dict, ndim: int) -> List[float]:
    for transform in dataset.get("coordinateTransformations", []):
        if transform.get("type") == "scale":
            return [float(value) for value in transform["scale"]]
    return [1.0] * ndim


def _spatial(array: Any, axes: Tuple[str, ...], factors: Any, scale: Tuple[float, ...], path: Any) -> ImageSource:
    keep = []
    for axis, (name, extent) in enumerate(zip(axes, array.shape)):
        if name in SPATIAL_AXES:
            keep.append(axis)
        elif extent != 1:
            raise ValueError(f"{path}: axis {name!r} holds {extent} planes: segment one of them at a time")
    if len(keep) not in (2, 3):
        raise ValueError(f"{path}: {len(keep)} spatial axes; zub_srm segments 2-D images and 3-D volumes")
    index = tuple(slice(None) if axis in keep else 0 for axis in range(array.ndim))
    return ImageSource(
        array[index],
        tuple(axes[axis] for axis in keep),
        tuple(tuple(level[axis] for axis in keep) for level in factors),
        tuple(scale[axis] for axis in keep),
    )
