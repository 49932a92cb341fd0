"""What the command line segments: the checks of an image before it is decoded, the
conversions after, and the one place that calls the zub_srm module."""

from __future__ import annotations

import importlib
import math
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Optional, Tuple

import numpy as np

import zub_srm

if TYPE_CHECKING:
    from zub_srm_cli.tiff import TiffMetadata

# The segmenter names each pixel pair by a 32-bit code, three per pixel. Every pixel-count check uses this,
# the ones on a file's header included.
MAX_PIXELS = 1_431_655_765
PIXEL_TYPES = ("uint8", "uint16", "uint32")

# ITU-R BT.601 luma weights of red, green and blue, as most image software uses.
LUMA = np.array([0.299, 0.587, 0.114])

# Axes letters as tifffile names them. Each channel and time point is segmented on its own;
# Z, or a single axis of unknown meaning (a plain multi-page stack), is the depth of a 3-D
# image; S holds a pixel's colour samples, last.
SPLIT_AXES = "TC"
DEPTH_AXES = "ZIQ"
COLOUR_AXIS = "S"


class InputError(Exception):
    """A problem with the command's arguments or files, found before any work; told in one line."""


class WorkError(InputError):
    """A file that failed while it was being segmented or written; told in one line."""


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


@dataclass(frozen=True)
class Options:
    """How to read and segment each file, as the command line gave it."""

    Q: float = 32.0
    grey: bool = False
    cast: Optional[str] = None
    force: bool = False
    series: Optional[int] = None
    bits: Optional[int] = None  # the bit depth the pixel values span, if not their type's
    min_size: int = 1
    labels: bool = False  # write each pixel's region label instead of its region's mean

    @property
    def levels(self) -> Optional[int]:
        return None if self.bits is None else 2**self.bits

    def settings(self) -> List[str]:
        """The options besides Q that change the segmentation, as the command line gives them."""
        given = [f"--bits {self.bits}"] if self.bits is not None else []
        if self.min_size > 1:
            given.append(f"--min-size {self.min_size}")
        return given


@dataclass(frozen=True)
class Header:
    """What a file says about its image before any pixel is decoded.

    `axes` names each axis of `shape`, one tifffile letter each; a colour image has its
    samples last, on axis S, and decodes to red, green and blue (and maybe alpha).
    """

    shape: Tuple[int, ...]
    dtype: np.dtype
    axes: str

    @property
    def colour(self) -> bool:
        return self.axes.endswith(COLOUR_AXIS)

    @property
    def pixels(self) -> int:
        return math.prod(self.shape[:-1] if self.colour else self.shape)


@dataclass(frozen=True)
class Opened:
    """An input file whose header is read; `load()` decodes its pixels, shaped as `header` says."""

    header: Header
    load: Callable[[], np.ndarray]
    # How to write a TIFF result like this input, if it is a TIFF file.
    tiff: Optional[TiffMetadata] = None


@dataclass(frozen=True)
class Layout:
    """The grey-level array that is segmented: its axes, shape and pixel type.

    It holds one image (2-D, or 3-D with a depth axis) for each channel and time point.
    """

    axes: str
    shape: Tuple[int, ...]
    dtype: np.dtype

    @property
    def split(self) -> Tuple[int, ...]:
        """The positions of the channel and time axes."""
        return tuple(i for i, letter in enumerate(self.axes) if letter in SPLIT_AXES)

    @property
    def image_shape(self) -> Tuple[int, ...]:
        return tuple(n for i, n in enumerate(self.shape) if i not in self.split)

    @property
    def image_pixels(self) -> int:
        return math.prod(self.image_shape)

    @property
    def pixels(self) -> int:
        return math.prod(self.shape)

    def describe(self) -> str:
        """Its shape and pixel type, and its axes where it holds channels or time points."""
        shape = "x".join(map(str, self.shape))
        return f"{shape} ({self.axes}) {self.dtype.name}" if self.split else f"{shape} {self.dtype.name}"


def check_header(header: Header, source: Path, options: Options) -> Layout:
    """Refuses, from the header alone, an image the command cannot segment; returns its layout."""
    if header.pixels > MAX_PIXELS:
        raise InputError(f"{source}: {header.pixels} pixels; zub-srm segments at most {MAX_PIXELS}")
    if header.pixels == 0:
        raise InputError(f"{source}: the image has no pixels")
    if header.colour and not options.grey:
        raise InputError(
            f"{source}: colour image; zub-srm segments grey levels (add --grey to use its luminance)"
        )
    dtype = np.dtype(header.dtype).newbyteorder("=")
    if options.cast is not None:
        if dtype.kind not in "biuf":
            raise InputError(f"{source}: {dtype} pixels cannot be rescaled")
        dtype = np.dtype(options.cast)
    elif dtype.name not in PIXEL_TYPES:
        raise InputError(
            f"{source}: {dtype} pixels are not supported; zub-srm segments uint8, uint16 or "
            "uint32 images (add --cast uint8|uint16|uint32 to rescale)"
        )
    if options.bits is not None and options.bits > 8 * dtype.itemsize:
        raise InputError(
            f"{source}: --bits {options.bits} is more than {dtype} pixels hold (at most {8 * dtype.itemsize})"
        )
    axes, shape = header.axes, header.shape
    if header.colour:
        axes, shape = axes[:-1], shape[:-1]
    return Layout(_placed_axes(axes, source), shape, dtype)


def _placed_axes(axes: str, source: Path) -> str:
    others = axes[:-2]
    depth = [letter for letter in others if letter in DEPTH_AXES]
    misplaced = [letter for letter in others if letter not in DEPTH_AXES + SPLIT_AXES]
    repeated = len(set(others)) < len(others)
    if axes[-2:] != "YX" or misplaced or len(depth) > 1 or repeated:
        raise InputError(
            f"{source}: {len(axes)}-D image with axes {axes}; zub-srm segments 2-D images and 3-D "
            "stacks (axes YX or ZYX), each channel (C) and time point (T) on its own"
        )
    return axes


def to_grey(image: np.ndarray) -> np.ndarray:
    """Luminance of an image with red, green and blue last (and maybe alpha, dropped)."""
    grey = image[..., :3].astype(np.float64) @ LUMA
    if image.dtype.kind in "ui":
        limits = np.iinfo(image.dtype)
        return np.clip(np.rint(grey), limits.min, limits.max).astype(image.dtype)
    return grey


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
    """Turns what was decoded into the grey-level array of `layout`."""
    if image.shape != header.shape:  # a reader that decoded something else than its header said
        raise InputError(f"{source}: decoded a {image.shape} image where the header said {header.shape}")
    if header.colour:
        image = to_grey(image)
    if options.cast is not None:
        image = rescale(image, options.cast, source)
    return image.astype(layout.dtype, copy=False)


def each_image(layout: Layout) -> Iterator[Tuple[Any, ...]]:
    """The index of each channel and time point's image in an array of `layout`."""
    for position in np.ndindex(*(layout.shape[i] for i in layout.split)):
        index: list = [slice(None)] * len(layout.shape)
        for axis, at in zip(layout.split, position):
            index[axis] = at
        yield tuple(index)


def range_warning(image: np.ndarray, source: Path, options: Options) -> Optional[str]:
    """What to tell of a prepared image whose values do not span the levels the merge test
    assumes: a 16- or 32-bit image that uses less than 1/16 of its type's range (most likely
    data of fewer bits, which would merge into a few regions), or values above --bits."""
    top = int(image.max())
    if options.bits is not None:
        if top < 2**options.bits:
            return None
        return f"{source}: values up to {top}, more than --bits {options.bits} spans (at most {2**options.bits - 1})"
    bits = 8 * image.dtype.itemsize
    if options.cast is not None or bits < 16 or top >= 2 ** (bits - 4):
        return None
    likely = max(1, top.bit_length())  # the fewest bits that hold every value
    return (
        f"{source}: {image.dtype} pixels of at most {top}, less than 1/16 of their range: "
        f"likely {likely}-bit data, which merges into too few regions; add --bits {likely}"
    )


@dataclass(frozen=True)
class Result:
    """A segmented file: each pixel its region's mean, or with --labels its region's label
    (int32, numbered from 1 in each channel and time point on its own)."""

    pixels: np.ndarray
    regions: int  # over all its channels and time points
    largest_label: int  # the most regions of any one channel and time point


def segment_image(image: np.ndarray, layout: Layout, options: Options, source: Path) -> Result:
    """Segments each channel and time point of a prepared image on its own."""
    means = not options.labels
    if not layout.split:
        labels, result = segment_array(image, options, source, means)
        regions = region_count(labels)
        return Result(labels if result is None else result, regions, regions)
    pixels = np.empty(image.shape, image.dtype if means else np.int32)
    counts = []
    for index in each_image(layout):
        labels, result = segment_array(image[index], options, source, means)
        pixels[index] = labels if result is None else result
        counts.append(region_count(labels))
    return Result(pixels, sum(counts), max(counts))


def region_count(labels: np.ndarray) -> int:
    return int(labels.max())  # the regions are numbered 1 to k


def segment_array(
    image: np.ndarray, options: Options, source: Path, means: bool
) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Segments a 2-D image or 3-D stack; returns its labels and, if `means`, its image of
    region means."""
    levels, min_size = options.levels, options.min_size
    try:
        if means:
            return zub_srm.segment(image, options.Q, levels=levels, min_size=min_size, return_means=True)
        return zub_srm.segment(image, options.Q, levels=levels, min_size=min_size), None
    except MemoryError:
        raise WorkError(f"{source}: not enough memory to segment {image.size} pixels") from None
