"""The decoded pixels turned into the array that is segmented: colour as its red, green and
blue or, with --grey, its luminance; values stretched onto a pixel type; and the warning of
values that span too few levels."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

import zub_srm
from zub_srm_cli.vocabulary import COLOUR_CHANNELS, Header, InputError, Layout, Options
from zub_srm_common.luminance import to_grey


def rescale(image: np.ndarray, pixel_type: str, source: Path) -> np.ndarray:
    """Stretches the image's values, minimum to maximum, onto the whole range of `pixel_type`."""
    dtype = np.dtype(pixel_type)
    values = image.astype(np.float64)
    if not np.isfinite(values).all():
        raise InputError(f"{source}: has NaN or infinite pixels, which --cast cannot rescale")
    low, high = values.min(), values.max()
    top = np.iinfo(dtype).max
    if high == low:
        return np.zeros(image.shape, dtype)
    scaled = np.rint((values - low) * top / (high - low))
    return np.clip(scaled, 0, top).astype(dtype)


def prepare(image: np.ndarray, header: Header, layout: Layout, source: Path, options: Options) -> np.ndarray:
    """Turns what was decoded into the array of `layout`."""
    if image.shape != header.shape:  # a reader that decoded something else than its header said
        raise InputError(f"{source}: decoded a {image.shape} image where the header said {header.shape}")
    if header.colour:
        image = image[..., :COLOUR_CHANNELS] if layout.channel_axis is not None else to_grey(image)
    if options.cast is not None:
        image = rescale(image, options.cast, source)
    elif image.dtype.kind == "b":
        image = zub_srm._segmented_pixels(image)  # 0 and 255, as zub_srm.segment takes bool
    return image.astype(layout.dtype, copy=False)


def each_image(layout: Layout) -> Iterator[tuple[Any, ...]]:
    """The index of each channel and time point's image in an array of `layout`."""
    for position in np.ndindex(*(layout.shape[i] for i in layout.split)):
        index: list = [slice(None)] * len(layout.shape)
        for axis, at in zip(layout.split, position):
            index[axis] = at
        yield tuple(index)


def range_warning(image: np.ndarray, source: Path, options: Options) -> str | None:
    """What to tell of a prepared image whose values do not span the levels the merge test
    assumes: a 16- or 32-bit image that uses less than 1/16 of its type's range (most likely
    data of fewer bits, which would merge into a few regions), or values above --bits. Float
    images span their --data-range, which the module checks, and the module warns of signed
    ones itself."""
    if image.dtype.kind in "fi":  # zub_srm.segment warns of a signed image's narrow range itself
        return None
    top = int(image.max())
    if options.bits is not None:
        if top < 2**options.bits:
            return None
        return f"{source}: values up to {top}, more than --bits {options.bits} spans (at most {2**options.bits - 1})"
    likely = None if options.cast is not None else zub_srm.likely_bit_depth(image)
    if likely is None:
        return None
    return (
        f"{source}: {image.dtype} pixels of at most {top}, less than 1/16 of their range: "
        f"likely {likely}-bit data, which merges into too few regions; add --bits {likely}"
    )
