"""A mask from a Labels layer (its non-zero pixels) or a Shapes layer (inside any shape).

A mask of the image's shape applies as it is; a 2-D one, and every Shapes layer (whose shapes are
taken in the last two axes), applies to every slice of a volume. Layers are matched to the image
in data coordinates: their scale and translation are not compared.
"""

from __future__ import annotations

import numpy as np
from napari.layers import Labels, Layer, Shapes


def layer_mask(layer: Layer, shape: tuple[int, ...]) -> np.ndarray:
    """A boolean mask of `shape`, True where `layer` marks pixels to segment."""
    if isinstance(layer, Labels):
        data = np.asarray(layer.data[0] if layer.multiscale else layer.data)
        if data.shape == tuple(shape):
            return data != 0
        if data.shape == tuple(shape[-2:]):
            return np.broadcast_to(data != 0, shape)
        raise ValueError(f"the mask {layer.name!r} has shape {data.shape}, not the image's {tuple(shape)}")
    if isinstance(layer, Shapes):
        plane = tuple(shape[-2:])
        if len(layer.data) == 0:
            return np.zeros(shape, bool)
        flat = Shapes([vertices[:, -2:] for vertices in layer.data], shape_type=layer.shape_type)
        return np.broadcast_to(flat.to_masks(plane).any(axis=0), shape)
    raise TypeError(f"a mask is a Labels or Shapes layer, not {type(layer).__name__}")
