"""The one place that calls the zub_srm module: each channel and time point of a prepared
image segmented on its own, the Q that -Q auto chose, and the module's own rules for the
arguments, asked of it."""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

import numpy as np

import zub_srm
from zub_srm_cli import masks
from zub_srm_cli.conversion import each_image
from zub_srm_cli.vocabulary import AUTO_Q, InputError, Layout, Options, WorkError, first_line

# The image the module is asked about, whether it takes an argument: its shape and pixel type,
# checked without segmenting (zub_srm.check_arguments).
ONE_PIXEL = ((1, 1), "uint8")

# The module's names of its arguments in its messages, and the command line's.
OPTION_NAMES = (
    ("data_range=(low, high)", "--data-range LOW HIGH"),
    ("data_range", "--data-range"),
    ("pass mask=", "give --mask FILE"),
    ("order_sigma must be None or", "--order-sigma must be"),
)


def _refusal(image: tuple[tuple[int, ...], Any], **given: Any) -> str | None:
    try:
        zub_srm.check_arguments(*image, **given)
    except (ValueError, TypeError) as error:
        return first_line(error)
    return None


def refusal_of_q(Q: float) -> str | None:
    """Why zub_srm.segment refuses this Q, in the module's own words; None if it takes it."""
    return _refusal(ONE_PIXEL, Q=Q)


def refusal_of_order_sigma(sigma: float) -> str | None:
    """Why zub_srm.segment refuses this order_sigma; None if it takes it (0 is none)."""
    refusal = _refusal(ONE_PIXEL, order_sigma=sigma)
    return None if refusal is None else _in_option_names(refusal)


def refusal_of_data_range(low: float, high: float) -> str | None:
    """Why zub_srm.segment refuses this data_range of a float image; None if it takes it."""
    return _refusal(((1, 1), "float64"), data_range=(low, high))


def refusal_of_channels(count: int) -> str | None:
    """Why zub_srm.segment refuses an image of `count` channels; None if it takes it."""
    return _refusal(((1, 1, count), "uint8"), channel_axis=-1)


def takes_pixel_type(dtype: np.dtype) -> bool:
    """Whether zub_srm.segment takes images of this pixel type as they are."""
    return _refusal(((1, 1), dtype)) is None


@dataclass(frozen=True)
class Result:
    """A segmented file: each pixel its region's mean, or with --labels its region's label
    (int32, numbered from 1 in each channel and time point on its own)."""

    pixels: np.ndarray
    regions: int  # over all its channels and time points
    largest_label: int  # the most regions of any one channel and time point
    chosen_q: tuple[float, ...] = ()  # with -Q auto, the Q of each channel and time point
    warnings: tuple[str, ...] = ()  # what the module warned of, each once


@dataclass(frozen=True)
class Segmented:
    """One image segmented: its labels, its image of region means (if asked for) and, with
    -Q auto, the Q chosen."""

    labels: np.ndarray
    means: np.ndarray | None = None
    chosen_q: float | None = None
    warnings: tuple[str, ...] = ()  # what the module warned of (auto's noise floor, say)


def segment_image(image: np.ndarray, layout: Layout, options: Options, source: Path) -> Result:
    """Segments each channel and time point of a prepared image on its own."""
    means = not options.labels
    mask = None if options.mask is None else masks.load_mask(options.mask, layout, source)
    if not layout.split:
        one = segment_array(image, options, source, means, layout.channel_axis, mask)
        regions = region_count(one.labels)
        return Result(_pixels(one), regions, regions, _chosen([one]), one.warnings)
    shape = layout.shape if means else layout.without_channels().shape
    pixels = np.empty(shape, image.dtype if means else np.int32)
    done = []
    for index in each_image(layout):
        own_mask = None if mask is None else mask[masks.index_of(index, layout, mask)]
        one = segment_array(image[index], options, source, means, layout.image_channel_axis, own_mask)
        pixels[index if means else layout.grey_index(index)] = _pixels(one)
        done.append(one)
    counts = [region_count(one.labels) for one in done]
    return Result(pixels, sum(counts), max(counts), _chosen(done), warned_once(done))


def _pixels(one: Segmented) -> np.ndarray:
    return one.labels if one.means is None else one.means


def warned_once(done: Sequence[Segmented]) -> tuple[str, ...]:
    """The module's warnings over several images, each told once."""
    return tuple(dict.fromkeys(warning for one in done for warning in one.warnings))


def _chosen(done: list[Segmented]) -> tuple[float, ...]:
    return tuple(one.chosen_q for one in done if one.chosen_q is not None)


def region_count(labels: np.ndarray) -> int:
    return int(labels.max())  # the regions are numbered 1 to k


def segment_array(
    image: np.ndarray,
    options: Options,
    source: Path,
    means: bool,
    channel_axis: int | None = None,
    mask: np.ndarray | None = None,
) -> Segmented:
    """Segments a 2-D image or 3-D stack, with its channels on `channel_axis` if it has them,
    within `mask` (boolean, of the image's shape without its channels) if given."""
    # None says the array has no channel axis: a grey stack 3 or 4 pixels wide is a volume.
    given: dict[str, Any] = {"levels": options.levels, "channel_axis": channel_axis}
    if mask is not None:
        given["mask"] = mask
    if options.data_range is not None:
        given["data_range"] = options.data_range
    if image.dtype.kind == "f":
        del given["levels"]  # a float image's levels are those of its quantisation
    settings: dict[str, Any] = {"threads": options.threads}
    # -Q auto comes with its own min_size unless --min-size asks for another.
    if options.Q != AUTO_Q or options.min_size != 1:
        settings["min_size"] = options.min_size
    if options.order_sigma > 0:
        settings["order_sigma"] = options.order_sigma
    try:
        auto = options.Q == AUTO_Q
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always", UserWarning)  # told through the CLI's own warning lines
            found = zub_srm.segment(image, options.Q, return_means=means, return_q=auto, **given, **settings)
        labels, result, chosen = _labels_means_q(found, means, auto)
    except MemoryError:
        raise WorkError(f"{source}: not enough memory to segment {image.size} pixels") from None
    except ValueError as error:  # the image's values against the options: NaN, outside its range or levels
        raise InputError(f"{source}: cannot segment ({_in_option_names(first_line(error))})") from None
    except (TypeError, RuntimeError, OverflowError) as error:
        raise WorkError(f"{source}: cannot segment ({first_line(error)})") from None
    return Segmented(labels, result, chosen, tuple(dict.fromkeys(str(warning.message) for warning in warned)))


def _labels_means_q(found: Any, means: bool, auto: bool) -> tuple[np.ndarray, np.ndarray | None, float | None]:
    """What zub_srm.segment returned, as (labels, means or None, the Q auto chose or None)."""
    outputs = list(found) if means or auto else [found]
    labels = outputs.pop(0)
    result = outputs.pop(0) if means else None
    return labels, result, (outputs.pop(0) if auto else None)


def _in_option_names(told: str) -> str:
    for name, option in OPTION_NAMES:
        told = told.replace(name, option)
    return told
