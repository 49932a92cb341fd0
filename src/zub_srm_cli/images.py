"""Image files in and out, and the checks and conversions before segmenting."""

from __future__ import annotations

import importlib
import os
import secrets
from pathlib import Path
from typing import Any, Callable, Optional, Tuple

import numpy as np

import zub_srm

# The segmenter forms 6 * pixels in 32-bit arithmetic.
MAX_PIXELS = 357_913_941
PIXEL_TYPES = ("uint8", "uint16", "uint32")

# By file suffix: the format's name, the dimension counts and the pixel types it holds.
FORMATS = {
    ".tif": ("TIFF", (2, 3), PIXEL_TYPES),
    ".tiff": ("TIFF", (2, 3), PIXEL_TYPES),
    ".png": ("PNG", (2,), ("uint8", "uint16")),
    ".jpg": ("JPEG", (2,), ("uint8",)),
    ".jpeg": ("JPEG", (2,), ("uint8",)),
    ".pgm": ("PGM", (2,), ("uint8", "uint16")),
}

# ITU-R BT.601 luma weights of red, green and blue, as most image software uses.
LUMA = np.array([0.299, 0.587, 0.114])


class InputError(Exception):
    """A problem with the command's arguments or files, told in one line."""


def first_line(error: BaseException) -> str:
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def require(module: str, extra: str) -> Any:
    """Imports an optional dependency, or says which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        name = module.split(".")[0]
        raise InputError(f"this needs {name}: pip install 'zub_srm[{extra}]'") from None


def file_format(path: Path) -> Tuple[str, Tuple[int, ...], Tuple[str, ...]]:
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(
            f"{path}: unsupported file type; zub-srm reads and writes {', '.join(FORMATS)} files"
        ) from None


def read_image(path: Path) -> Tuple[np.ndarray, bool]:
    """Reads an image or stack; returns it and whether its last axis holds colour channels."""
    if not path.exists():
        raise InputError(f"{path}: no such file")
    if not path.is_file():
        raise InputError(f"{path}: not a file")
    name = file_format(path)[0]
    if name == "TIFF":
        tifffile = require("tifffile", "cli")
        try:
            with tifffile.TiffFile(path) as tif:
                series = tif.series[0]
                image, axes = series.asarray(), series.axes
        except Exception as error:
            raise InputError(f"{path}: cannot read this TIFF file ({first_line(error)})") from None
        if "S" in axes:  # colour samples
            return np.moveaxis(image, axes.index("S"), -1), True
        return image, False
    iio = require("imageio.v3", "cli")
    try:
        image = np.asarray(iio.imread(path))
    except Exception as error:
        raise InputError(f"{path}: cannot read this {name} file ({first_line(error)})") from None
    if name == "PGM" and image.dtype == np.int32:
        image = image.astype(np.uint16)  # how Pillow reads 16-bit PGM
    return image, image.ndim == 3


def to_grey(image: np.ndarray) -> np.ndarray:
    """Luminance of an image with colour channels last (grey and alpha: the grey)."""
    if image.shape[-1] < 3:
        return image[..., 0]
    grey = image[..., :3].astype(np.float64) @ LUMA
    if image.dtype.kind in "ui":
        limits = np.iinfo(image.dtype)
        return np.clip(np.rint(grey), limits.min, limits.max).astype(image.dtype)
    return grey


def rescale(image: np.ndarray, pixel_type: str, source: Path) -> np.ndarray:
    """Stretches the image's values, minimum to maximum, onto the whole range of `pixel_type`."""
    dtype = np.dtype(pixel_type)
    if image.dtype.kind not in "biuf":
        raise InputError(f"{source}: {image.dtype} pixels cannot be rescaled")
    values = image.astype(np.float64)
    if not np.isfinite(values).all():
        raise InputError(f"{source}: has NaN or infinite pixels, which --cast cannot rescale")
    low, high = values.min(), values.max()
    top = np.iinfo(dtype).max
    if high == low:
        return np.zeros(image.shape, dtype)
    scaled = np.rint((values - low) * top / (high - low))
    return np.clip(scaled, 0, top).astype(dtype)


def prepare(image: np.ndarray, colour: bool, source: Path, grey: bool, cast: Optional[str]) -> np.ndarray:
    """Turns what was read into an array that one of the segmenter classes takes."""
    if image.size == 0:
        raise InputError(f"{source}: the image has no pixels")
    if colour:
        if not grey:
            raise InputError(
                f"{source}: colour image; zub-srm segments grey levels (add --grey to use its luminance)"
            )
        image = to_grey(image)
    if cast is not None:
        image = rescale(image, cast, source)
    elif image.dtype.name not in PIXEL_TYPES:
        raise InputError(
            f"{source}: {image.dtype} pixels are not supported; zub-srm segments uint8, uint16 or "
            "uint32 images (add --cast uint8|uint16|uint32 to rescale)"
        )
    if image.ndim not in (2, 3):
        raise InputError(f"{source}: {image.ndim}-D image; zub-srm segments 2-D images and 3-D stacks")
    if image.size > MAX_PIXELS:
        raise InputError(f"{source}: {image.size} pixels; zub-srm segments at most {MAX_PIXELS}")
    return image


def segment_array(image: np.ndarray, Q: float, source: Path) -> np.ndarray:
    """Segments a prepared image with the class for its dimension count and pixel type."""
    segmenter_class = getattr(zub_srm, f"SRM{image.ndim}D_u{8 * image.dtype.itemsize}")
    try:
        segmenter = segmenter_class(image, Q)
        segmenter.segment()
        return segmenter.get_result()
    except MemoryError:
        raise InputError(f"{source}: not enough memory to segment {image.size} pixels") from None


def already_exists(path: Path) -> InputError:
    return InputError(f"{path}: already exists (add --force to overwrite)")


def check_target(path: Path, force: bool) -> None:
    """Refuses, before any work, an output that may not or cannot be written."""
    if path.exists() and not force:
        raise already_exists(path)
    if not path.parent.is_dir():
        raise InputError(f"{path.parent}: no such folder")


def check_holds(path: Path, image: np.ndarray) -> None:
    """Refuses an output whose format cannot store `image`."""
    name, dimensions, types = file_format(path)
    if image.ndim not in dimensions:
        raise InputError(f"{path}: {name} files hold 2-D images; write {image.ndim}-D stacks to .tif")
    if image.dtype.name not in types:
        raise InputError(
            f"{path}: {name} files hold {' or '.join(types)} pixels, not {image.dtype}; write to .tif"
        )


def write_image(path: Path, image: np.ndarray, force: bool) -> None:
    """Writes `image` in the format of the path's suffix."""
    name = file_format(path)[0]
    if name == "TIFF":
        tifffile = require("tifffile", "cli")

        def save(temporary: Path) -> None:
            tifffile.imwrite(temporary, image, photometric="minisblack")

    else:
        iio = require("imageio.v3", "cli")
        options = {"quality": 95} if name == "JPEG" else {}

        def save(temporary: Path) -> None:
            iio.imwrite(temporary, image, extension=path.suffix, **options)

    write_atomically(path, save, force)


def write_atomically(path: Path, save: Callable[[Path], None], force: bool) -> None:
    """Has `save` write a temporary file beside `path`, then moves it into place.

    A failure leaves no half-written file at `path`, and without `force` an
    existing file is never replaced, even one that appeared meanwhile.
    """
    temporary = None
    try:
        temporary = _new_file_beside(path)
        save(temporary)
        if force:
            os.replace(temporary, path)
        else:
            _link_unless_exists(temporary, path)
    except InputError:
        raise
    except Exception as error:
        detail = error.strerror if isinstance(error, OSError) and error.strerror else first_line(error)
        raise InputError(f"{path}: cannot write ({detail})") from None
    finally:
        if temporary is not None and os.path.lexists(temporary):
            os.unlink(temporary)


def _new_file_beside(path: Path) -> Path:
    # Made with the usual permissions (0666 less the umask), as the output should have.
    while True:
        candidate = path.with_name(f".{path.stem}.{secrets.token_hex(4)}.partial{path.suffix}")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return candidate
        except FileExistsError:
            continue


def _link_unless_exists(temporary: Path, path: Path) -> None:
    try:
        os.link(temporary, path)  # fails, atomically, where `path` exists
    except FileExistsError:
        raise already_exists(path) from None
    except OSError:  # a file system without hard links
        if path.exists():
            raise already_exists(path) from None
        os.replace(temporary, path)


def segment_file(
    source: Path, target: Path, Q: float, grey: bool = False, cast: Optional[str] = None, force: bool = False
) -> Tuple[np.ndarray, np.ndarray]:
    """Reads, checks, segments and writes one file; returns the image segmented and the result."""
    file_format(target)
    check_target(target, force)
    image = prepare(*read_image(source), source, grey, cast)
    check_holds(target, image)
    result = segment_array(image, Q, source)
    write_image(target, result, force)
    return image, result
