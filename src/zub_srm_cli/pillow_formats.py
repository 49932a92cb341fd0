"""PNG, JPEG and PGM files, through Pillow."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

from zub_srm_cli.vocabulary import Header, InputError, Opened, require

# Pillow's names of the formats.
PILLOW_FORMATS = {"PNG": "PNG", "JPEG": "JPEG", "PGM": "PPM"}

# Pillow's modes by what they hold. Grey with alpha, and bilevel images, are grey images;
# 16-bit grey comes as I;16 (or as 32-bit I, from 16-bit PGM).
GREY_8_BIT = {"1", "L", "LA", "La"}
GREY_16_BIT = {"I;16", "I;16L", "I;16B", "I;16N", "I"}
PALETTE = {"P", "PA"}
COLOUR = {"RGB", "RGBA", "RGBa", "RGBX", "CMYK", "YCbCr", "LAB", "HSV"}


def _pillow() -> Any:
    Image = require("PIL.Image", "cli")
    # Pillow's own limit (89 million pixels warns, 179 million refuses) is not the one that
    # applies here: the header check against zub_srm.MAX_PIXELS is.
    Image.MAX_IMAGE_PIXELS = None
    return Image


@contextmanager
def open_picture(file: BinaryIO, path: Path, name: str, series: int | None) -> Iterator[Opened]:
    Image = _pillow()
    with Image.open(file, formats=[PILLOW_FORMATS[name]]) as picture:
        width, height = picture.size
        mode = picture.mode
        if mode in PALETTE:
            mode = "L" if _grey_palette(picture) else "RGB"
        if mode in GREY_8_BIT:
            header = Header((height, width), np.dtype(np.uint8), "YX")
            target_mode = "L"
        elif mode in GREY_16_BIT:
            header = Header((height, width), np.dtype(np.uint16), "YX")
            target_mode = None
        elif mode in COLOUR:
            # Pillow turns every colour model into red, green and blue, CMYK included.
            header = Header((height, width, 3), np.dtype(np.uint8), "YXS")
            target_mode = "RGB"
        else:
            raise InputError(f"{path}: {name} image of Pillow mode {picture.mode}, which zub-srm cannot read")

        def load() -> np.ndarray:
            converted = picture if target_mode is None else picture.convert(target_mode)
            return np.asarray(converted).astype(header.dtype, copy=False)

        yield Opened(header, load)


def _grey_palette(picture: Any) -> bool:
    palette = picture.getpalette("RGB") or []
    return palette[0::3] == palette[1::3] == palette[2::3]


def write_picture(file: BinaryIO, image: np.ndarray, name: str) -> None:
    Image = _pillow()
    options = {"quality": 95} if name == "JPEG" else {}
    Image.fromarray(image).save(file, format=PILLOW_FORMATS[name], **options)
