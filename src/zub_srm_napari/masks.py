"""A mask from a Labels layer (its non-zero pixels) or a Shapes layer (inside any shape), brought
onto the image's pixel grid through the two layers' world coordinates.

Each pixel of the image takes the mask at its centre: the mask layer's pixel whose extent (its
index ± 0.5, in the mask layer's data coordinates) holds that point, or False outside the mask
layer. So a mask of another scale or translation than the image's applies where napari shows it.
A mask layer of fewer axes than the image lies along the image's last axes, as napari aligns
layers: a 2-D mask applies to every slice of a volume. Shapes are drawn in the image's last two
axes (their vertices' other coordinates are not used), so they too apply to every slice.

The mask is described on the main thread (`mask_on_grid`, which reads the layers) and drawn
later, in a worker thread (`MaskOnGrid.whole`, `MaskOnGrid.plane`).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from napari.layers import Image, Labels, Layer, Shapes


@dataclass(frozen=True)
class GridMap:
    """Where the centre of each pixel of the image's grid lies in the mask layer's data
    coordinates: ``matrix @ index + offset``, one row per axis of the mask layer."""

    matrix: np.ndarray
    offset: np.ndarray

    def is_identity(self) -> bool:
        rows, columns = self.matrix.shape
        trailing = np.eye(rows, columns, columns - rows)
        return bool(np.allclose(self.matrix, trailing, rtol=0, atol=1e-9) and np.allclose(self.offset, 0, atol=1e-9))

    def is_axis_aligned(self) -> bool:
        """Whether each axis of the mask follows one of the image's last axes alone, in order
        (scale and translation, no rotation or shear)."""
        rows, columns = self.matrix.shape
        leading, trailing = self.matrix[:, : columns - rows], self.matrix[:, columns - rows :]
        return bool(np.all(leading == 0) and np.all(np.diag(np.diag(trailing)) == trailing))


def nearest(coordinates: np.ndarray) -> np.ndarray:
    """The index of the pixel whose extent, index - 0.5 up to index + 0.5, holds each coordinate;
    one within 1e-9 of an edge lies on it, whichever way rounding in the transforms went."""
    return np.floor(np.round(coordinates, 9) + 0.5).astype(np.int64)


def grid_map(image: Image, spatial_axes: tuple[int, ...], mask: Layer) -> GridMap:
    """The map from the image's pixel grid (its axes `spatial_axes` of the layer's own, without
    a channel axis) to the mask layer's data coordinates, through world coordinates."""
    if mask.ndim > len(spatial_axes):
        raise ValueError(f"the mask {mask.name!r} has {mask.ndim} axes, more than the image's {len(spatial_axes)}")
    missing = [axis for axis in range(image.ndim) if axis not in spatial_axes]
    if missing and min(missing) >= image.ndim - mask.ndim:
        raise ValueError(f"the mask {mask.name!r} lies along the image's channel axis; put that axis first")

    def through_world(index: np.ndarray) -> np.ndarray:
        position = np.zeros(image.ndim)
        position[list(spatial_axes)] = index
        return np.asarray(mask.world_to_data(np.asarray(image.data_to_world(position))), dtype=float)

    # The map is affine: its value at the origin and one step along each axis tell it whole.
    origin = through_world(np.zeros(len(spatial_axes)))
    steps = [through_world(np.eye(len(spatial_axes))[axis]) - origin for axis in range(len(spatial_axes))]
    return GridMap(np.stack(steps, axis=1), origin)


@dataclass(frozen=True)
class MaskOnGrid:
    """A mask layer's pixels and where the image's grid falls in them: drawn on demand."""

    name: str
    pixels: Any  # the mask layer's array, True (non-zero) inside
    where: GridMap

    def whole(self, shape: tuple[int, ...]) -> np.ndarray:
        """The mask of every pixel of an image grid of `shape`."""
        return self._draw(shape, None)

    def plane(self, shape: tuple[int, ...], index: int) -> np.ndarray:
        """The mask of the plane at `index` along the first axis of an image grid of `shape`."""
        return self._draw(shape, index)[0]

    def _draw(self, shape: tuple[int, ...], index: int | None) -> np.ndarray:
        ranges = [np.arange(extent) for extent in shape]
        if index is not None:
            ranges[0] = np.array([index])
        drawn = tuple(len(r) for r in ranges)
        pixels, where = self.pixels, self.where
        rows = where.matrix.shape[0]
        if where.is_identity() and tuple(np.shape(pixels)) == tuple(shape[len(shape) - rows :]):
            lead = len(shape) - rows
            picked = pixels if index is None or lead > 0 else pixels[index : index + 1]
            return np.broadcast_to(np.asarray(picked) != 0, drawn)
        if where.is_axis_aligned():
            return np.broadcast_to(self._draw_axis_aligned(ranges), drawn)
        return self._draw_any(ranges, drawn)

    def _draw_axis_aligned(self, ranges: list[np.ndarray]) -> np.ndarray:
        pixels, where = np.asarray(self.pixels), self.where
        rows, columns = where.matrix.shape
        inside = []
        indices = []
        for row in range(rows):
            found = nearest(where.matrix[row, columns - rows + row] * ranges[columns - rows + row] + where.offset[row])
            within = (found >= 0) & (found < pixels.shape[row])
            inside.append(within)
            indices.append(np.where(within, found, 0))
        drawn = pixels[np.ix_(*indices)] != 0
        for row, within in enumerate(inside):
            if not within.all():
                drawn &= within.reshape([-1 if axis == row else 1 for axis in range(rows)])
        return drawn

    def _draw_any(self, ranges: list[np.ndarray], drawn: tuple[int, ...]) -> np.ndarray:
        """Any affine map (rotation, shear), one plane along the first axis at a time."""
        pixels, where = np.asarray(self.pixels), self.where
        result = np.zeros(drawn, bool)
        rest = np.indices(drawn[1:]).reshape(len(drawn) - 1, -1)
        for at, first in enumerate(ranges[0]):
            grid = np.vstack([np.full(rest.shape[1], first), rest]) if rest.size else np.array([[first]])
            found = nearest(where.matrix @ grid + where.offset[:, None])
            within = np.all((found >= 0) & (found < np.array(pixels.shape)[:, None]), axis=0)
            plane = np.zeros(grid.shape[1], bool)
            plane[within] = pixels[tuple(found[:, within])] != 0
            result[at] = plane.reshape(drawn[1:])
        return result


def mask_on_grid(layer: Layer, image: Image, spatial_axes: tuple[int, ...], shape: tuple[int, ...]) -> MaskOnGrid:
    """The mask that `layer` gives the pixel grid of `image` (its axes `spatial_axes`, of `shape`).

    Reads the layers, so it runs on the main thread; a Shapes layer is drawn here, in the image's
    last two axes (one plane, which applies to every slice)."""
    if isinstance(layer, Labels):
        pixels = layer.data[0] if layer.multiscale else layer.data
        return MaskOnGrid(layer.name, pixels, grid_map(image, spatial_axes, layer))
    if isinstance(layer, Shapes):
        return MaskOnGrid(layer.name, _shapes_plane(layer, image, spatial_axes, shape), GridMap(np.eye(2), np.zeros(2)))
    raise TypeError(f"a mask is a Labels or Shapes layer, not {type(layer).__name__}")


def _shapes_plane(layer: Shapes, image: Image, spatial_axes: tuple[int, ...], shape: tuple[int, ...]) -> np.ndarray:
    plane = tuple(shape[-2:])
    if len(layer.data) == 0:
        return np.zeros(plane, bool)
    where = grid_map(image, spatial_axes, layer)
    rows, shift = where.matrix[-2:], where.offset[-2:]
    if np.any(rows[:, :-2]):
        raise ValueError(f"the shapes of {layer.name!r} are turned out of the image's last two axes")
    # Each vertex's last two coordinates, taken back onto the image's last two axes.
    vertices = [np.linalg.solve(rows[:, -2:], (points[:, -2:] - shift).T).T for points in layer.data]
    return Shapes(vertices, shape_type=layer.shape_type).to_masks(plane).any(axis=0)
