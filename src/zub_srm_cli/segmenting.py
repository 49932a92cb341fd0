"""The one place that calls the zub_srm module: each channel and time point of a prepared
image segmented on its own, and the module's own rule for Q."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

import zub_srm
from zub_srm_cli.conversion import each_image
from zub_srm_cli.vocabulary import AUTO_Q, Layout, Options, WorkError, first_line

# The smallest image the module segments, to ask it whether it takes a Q; through the function
# as imported, since asking is not segmenting, whatever wraps zub_srm.segment later.
ONE_PIXEL = np.zeros((1, 1), np.uint8)
_ask = zub_srm.segment


def refusal_of_q(Q: float) -> str | None:
    """Why zub_srm.segment refuses this Q, in the module's own words; None if it takes it."""
    try:
        _ask(ONE_PIXEL, Q)
    except ValueError as error:
        return first_line(error)
    return None


@dataclass(frozen=True)
class Result:
    """A segmented file: each pixel its region's mean, or with --labels its region's label
    (int32, numbered from 1 in each channel and time point on its own)."""

    pixels: np.ndarray
    regions: int  # over all its channels and time points
    largest_label: int  # the most regions of any one channel and time point
    chosen_q: tuple[float, ...] = ()  # with -Q auto, the Q of each channel and time point


def segment_image(image: np.ndarray, layout: Layout, options: Options, source: Path) -> Result:
    """Segments each channel and time point of a prepared image on its own."""
    means = not options.labels
    if not layout.split:
        labels, result = segment_array(image, options, source, means)
        regions = region_count(labels)
        return Result(labels if result is None else result, regions, regions, chosen_scales([image], options))
    pixels = np.empty(image.shape, image.dtype if means else np.int32)
    counts = []
    for index in each_image(layout):
        labels, result = segment_array(image[index], options, source, means)
        pixels[index] = labels if result is None else result
        counts.append(region_count(labels))
    chosen = chosen_scales([image[index] for index in each_image(layout)], options)
    return Result(pixels, sum(counts), max(counts), chosen)


def chosen_scales(images: list[np.ndarray], options: Options) -> tuple[float, ...]:
    """With -Q auto, the Q the module chose for each image (estimate_q is what segment uses)."""
    if options.Q != AUTO_Q:
        return ()
    return tuple(zub_srm.estimate_q(image, levels=options.levels) for image in images)


def region_count(labels: np.ndarray) -> int:
    return int(labels.max())  # the regions are numbered 1 to k


def segment_array(
    image: np.ndarray, options: Options, source: Path, means: bool
) -> tuple[np.ndarray, np.ndarray | None]:
    """Segments a 2-D image or 3-D stack; returns its labels and, if `means`, its image of
    region means."""
    # The array has no channel axis: colour was turned to grey levels already, so a stack 3 or
    # 4 pixels wide is a volume.
    Q, levels = options.Q, options.levels
    # -Q auto comes with its own min_size unless --min-size asks for another.
    sizes = {} if Q == AUTO_Q and options.min_size == 1 else {"min_size": options.min_size}
    try:
        if means:
            return zub_srm.segment(image, Q, levels=levels, **sizes, return_means=True, channel_axis=None)
        return zub_srm.segment(image, Q, levels=levels, **sizes, channel_axis=None), None
    except MemoryError:
        raise WorkError(f"{source}: not enough memory to segment {image.size} pixels") from None
    except (ValueError, TypeError, RuntimeError, OverflowError) as error:
        raise WorkError(f"{source}: cannot segment ({first_line(error)})") from None
