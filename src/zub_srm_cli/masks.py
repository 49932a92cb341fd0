"""--mask FILE: an image whose nonzero pixels are the ones segmented, of the shape of the image
(without its channels), or of each channel and time point segmented on its own; for a zarr
image, also a zarr array or OME-Zarr image (read chunk by chunk)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from zub_srm_cli import reading
from zub_srm_cli.vocabulary import Header, InputError, Layout


def _shapes(layout: Layout) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """The shapes a mask may have: that of the whole image, and that of each of its images."""
    return layout.without_channels().shape, layout.image_shape


def _check_header(header: Header, path: Path, layout: Layout, source: Path) -> None:
    if header.colour:
        raise InputError(f"{path}: a colour image cannot be a mask; save the mask as a grey image")
    whole, each = _shapes(layout)
    if header.shape not in (whole, each):
        told = " or ".join(dict.fromkeys("x".join(map(str, shape)) for shape in (whole, each)))
        raise InputError(f"{path}: a mask of shape {'x'.join(map(str, header.shape))}, not that of {source} ({told})")


def check_mask(path: Path, layout: Layout, source: Path) -> None:
    """Refuses, from its header, a mask that cannot go with an image of `layout`."""
    with reading.open_image(path, None) as opened:
        _check_header(opened.header, path, layout, source)


def load_mask(path: Path, layout: Layout, source: Path) -> np.ndarray:
    """The mask's pixels as booleans: True where they are nonzero."""
    with reading.open_image(path, None) as opened:
        _check_header(opened.header, path, layout, source)  # it may have changed since
        return opened.load() != 0


def index_of(index: tuple[Any, ...], layout: Layout, mask: np.ndarray) -> tuple[Any, ...]:
    """The part of the mask for the image at `index` of an array of `layout`."""
    if mask.shape == layout.image_shape:
        return ()
    return layout.grey_index(index)


def load_mask_file(path: Path) -> np.ndarray:
    """A mask file read whole, whatever the image it goes with (whose shape the caller checks):
    True where its pixels are nonzero."""
    reading.check_input(path)
    with reading.open_image(path, None) as opened:
        if opened.header.colour:
            raise InputError(f"{path}: a colour image cannot be a mask; save the mask as a grey image")
        return opened.load() != 0
