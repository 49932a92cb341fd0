"""The words the command line's modules share: its errors, the options of a run, what a file's
header says, the array that is segmented, and a file once checked and once done.

It imports nothing of the command line itself, so that every other module may import it.
"""

from __future__ import annotations

import importlib
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Literal

import numpy as np

from zub_srm import AUTO_Q as AUTO_Q  # -Q auto: the module chooses Q from each image's noise
from zub_srm import DEFAULT_Q
from zub_srm_common.text import first_line as first_line  # the command's modules take it from here

PIXEL_TYPES = ("uint8", "uint16", "uint32")
# The pixel types of label images: the narrowest that holds the labels.
LABEL_TYPES = (np.dtype(np.uint16), np.dtype(np.uint32))

# Axes letters as tifffile names them. Each channel and time point is segmented on its own;
# Z, or a single axis of unknown meaning (a plain multi-page stack), is the depth of a 3-D
# image; S holds a pixel's colour samples, last.
SPLIT_AXES = "TC"
DEPTH_AXES = "ZIQ"
COLOUR_AXIS = "S"
COLOUR_CHANNELS = 3  # red, green and blue: alpha and other extra samples are dropped

# Where a warning about a file goes: printed at once, or kept to report with the file's outcome.
Warn = Callable[[str], None]


class Failure(Exception):
    """A failure told in one line on standard error, without a traceback."""


class InputError(Failure):
    """A problem with the command's arguments or an input file, found before any work (exit status 2)."""


class WorkError(Failure):
    """A file that failed while it was being segmented or written (exit status 1)."""


def require(module: str, extra: str) -> Any:
    """Imports an optional dependency, or says which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        name = module.split(".")[0]
        raise InputError(f"this needs {name}: pip install 'zub_srm[{extra}]'") from None


def counted(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def label_types_text() -> str:
    """How label images are stored, for the help texts."""
    narrow, wide = LABEL_TYPES
    return f"{narrow}, or past {np.iinfo(narrow).max} regions {wide}, which only TIFF and NPY hold"


@dataclass(frozen=True)
class Options:
    """How to read and segment each file, as the command line gave it."""

    Q: float | Literal["auto"] = DEFAULT_Q  # or AUTO_Q
    grey: bool = False
    cast: str | None = None
    force: bool = False
    series: int | None = None
    bits: int | None = None  # the bit depth the pixel values span, if not their type's
    min_size: int = 1
    labels: bool = False  # write each pixel's region label instead of its region's mean
    threads: int = 1  # the threads that share each call's pair ordering; 0: every core
    # The axis of the image as read that holds each pixel's channels, segmented together;
    # None: colour files in colour (unless `grey`), other files grey.
    channel_axis: int | None = None
    data_range: tuple[float, float] | None = None  # of float images; None: the module's default
    mask: Path | None = None  # an image whose nonzero pixels are the ones segmented
    order_sigma: float = 0.0  # the smoothing of the pairs' order; 0: none

    @property
    def levels(self) -> int | None:
        return None if self.bits is None else 2**self.bits

    def settings(self) -> list[str]:
        """The options besides Q that change the segmentation, as the command line gives them."""
        given = [f"--bits {self.bits}"] if self.bits is not None else []
        if self.min_size > 1:
            given.append(f"--min-size {self.min_size}")
        if self.data_range is not None:
            given.append(f"--data-range {self.data_range[0]:g} {self.data_range[1]:g}")
        if self.order_sigma > 0:
            given.append(f"--order-sigma {self.order_sigma:g}")
        if self.mask is not None:
            given.append(f"--mask {self.mask}")
        return given


@dataclass(frozen=True)
class Header:
    """What a file says about its image before any pixel is decoded.

    `axes` names each axis of `shape`, one tifffile letter each; a colour image has its
    samples last, on axis S, and decodes to red, green and blue (and maybe alpha).
    """

    shape: tuple[int, ...]
    dtype: np.dtype
    axes: str

    @property
    def colour(self) -> bool:
        return self.axes.endswith(COLOUR_AXIS)

    @property
    def pixels(self) -> int:
        return math.prod(self.shape[:-1] if self.colour else self.shape)


@dataclass(frozen=True)
class TiffMetadata:
    """What a TIFF result keeps of the input: its kind of metadata and what it says."""

    kind: str  # "imagej", "ome" or "shaped" (tifffile's own; also for TIFFs without any)
    photometric: str = "minisblack"
    resolution: tuple[Any, Any] | None = None
    resolution_unit: int | None = None
    extra: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Opened:
    """An input file whose header is read; `load()` decodes its pixels, shaped as `header` says."""

    header: Header
    load: Callable[[], np.ndarray]
    # How to write a TIFF result like this input, if it is a TIFF file.
    tiff: TiffMetadata | None = None


@dataclass(frozen=True)
class Layout:
    """The array that is segmented: its axes, shape and pixel type, and the axis that holds
    each pixel's channels, segmented together (None: grey levels).

    It holds one image (2-D, or 3-D with a depth axis) for each channel and time point that is
    segmented on its own.
    """

    axes: str
    shape: tuple[int, ...]
    dtype: np.dtype
    channel_axis: int | None = None

    @property
    def split(self) -> tuple[int, ...]:
        """The positions of the channel and time axes segmented each on its own."""
        return tuple(i for i, letter in enumerate(self.axes) if letter in SPLIT_AXES and i != self.channel_axis)

    @property
    def channels(self) -> int:
        """The channels segmented together: 1 for grey levels."""
        return 1 if self.channel_axis is None else self.shape[self.channel_axis]

    @property
    def image_channel_axis(self) -> int | None:
        """The channel axis of each image, once the axes segmented on their own are taken out."""
        if self.channel_axis is None:
            return None
        return self.channel_axis - sum(1 for axis in self.split if axis < self.channel_axis)

    @property
    def image_shape(self) -> tuple[int, ...]:
        """The shape of each image, without its channels."""
        return tuple(n for i, n in enumerate(self.shape) if i not in self.split and i != self.channel_axis)

    @property
    def image_pixels(self) -> int:
        return math.prod(self.image_shape)

    @property
    def pixels(self) -> int:
        """The pixels of all its images, without their channels."""
        return math.prod(self.shape) // self.channels

    def without_channels(self) -> Layout:
        """The layout of its labels: one number a pixel."""
        if self.channel_axis is None:
            return self
        at = self.channel_axis
        return Layout(self.axes[:at] + self.axes[at + 1 :], self.shape[:at] + self.shape[at + 1 :], self.dtype)

    def describe(self) -> str:
        """Its shape and pixel type, and its axes where it holds channels or time points."""
        shape = "x".join(map(str, self.shape))
        if self.split or self.channel_axis is not None:
            return f"{shape} ({self.axes}) {self.dtype.name}"
        return f"{shape} {self.dtype.name}"

    def grey_index(self, index: tuple[Any, ...]) -> tuple[Any, ...]:
        """An index into an array of this layout, as an index into its labels (no channels)."""
        at = self.channel_axis
        return index if at is None else index[:at] + index[at + 1 :]

    def level_noun(self) -> str:
        """What its distinct values are called: grey levels, or of floats and channels, values."""
        return "grey level" if self.channel_axis is None and self.dtype.kind != "f" else "distinct value"

    def regions_text(self, count: int) -> str:
        """The region count, and of a file of several channels or time points, over how many images."""
        text = counted(count, "region")
        if self.split:
            text += f" in {self.pixels // self.image_pixels} images"
        return text


@dataclass(frozen=True)
class Checked:
    """A file that passed every check that needs no decoding: its input, the layout its pixels
    will have, and the output it is written to."""

    source: Path
    target: Path
    options: Options
    header: Header
    layout: Layout


@dataclass(frozen=True)
class Done:
    """A file segmented and written."""

    checked: Checked
    grey_levels: int  # of the image segmented
    regions: int  # over all its channels and time points
    chosen_q: tuple[float, ...] = ()  # with -Q auto, the Q of each channel and time point

    def summary(self) -> str:
        checked = self.checked
        settings = ", ".join([self.scale_text(), *checked.options.settings()])
        layout = checked.layout
        return (
            f"{checked.source}: {layout.describe()}, {settings}: "
            f"{counted(self.grey_levels, layout.level_noun())} in, {layout.regions_text(self.regions)}; "
            f"wrote {checked.target}"
        )

    def scale_text(self) -> str:
        if self.checked.options.Q != AUTO_Q:
            return f"Q = {self.checked.options.Q:g}"
        low, high = min(self.chosen_q), max(self.chosen_q)
        return f"Q = auto ({low:.4g})" if low == high else f"Q = auto ({low:.4g} to {high:.4g})"
