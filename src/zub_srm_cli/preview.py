"""The preview picture: an image beside its region boundaries at several values of Q."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any, Literal

import numpy as np

from zub_srm_cli import masks, running, segmenting
from zub_srm_cli.conversion import each_image
from zub_srm_cli.vocabulary import AUTO_Q, Checked, Layout, Warn, counted, require
from zub_srm_cli.writing import picture_format, write_atomically

PANEL_INCHES = 3.2
DOTS_PER_INCH = 100
BOUNDARY_COLOUR = (255, 200, 0, 255)  # opaque amber, as RGBA: plain on dark and light greys


def boundaries(labels: np.ndarray, width: int = 1) -> np.ndarray:
    """The pixels whose lower or right neighbour is of another region, in lines `width` pixels wide."""
    edge = np.zeros(labels.shape, bool)
    edge[:-1] |= labels[1:] != labels[:-1]
    edge[:, :-1] |= labels[:, 1:] != labels[:, :-1]
    thin = edge.copy()
    for step in range(1, width):
        edge[step:] |= thin[:-step]
        edge[:, step:] |= thin[:, :-step]
    return edge


def first_image(image: np.ndarray, layout: Layout) -> tuple[np.ndarray, str]:
    """The image of the first channel and time point, and what to add to the title to say so."""
    if not layout.split:
        return image, ""
    shown = image[next(each_image(layout))]
    told = ", ".join(f"{layout.axes[axis]} = 0 of {layout.shape[axis]}" for axis in layout.split)
    return shown, f" ({told})"


def scale_text(Q: float | Literal["auto"], chosen: float | None) -> str:
    """A Q as the preview tells it: auto with the Q it chose."""
    return f"{AUTO_Q} ({chosen:.4g})" if Q == AUTO_Q else f"{Q:g}"


def preview_and_write(checked: Checked, Qs: Sequence[float | Literal["auto"]], warn: Warn) -> float | None:
    """Decodes a checked file, segments its first image at each Q, and writes the picture;
    returns the Q that auto chose, if it is one of `Qs`."""
    source, options, layout = checked.source, checked.options, checked.layout
    with running.told_in_one_line(source):
        image, _ = running.decode(checked, warn)
        shown, told = first_image(image, layout)
        mask = None if options.mask is None else masks.load_mask(options.mask, layout, source)
        if mask is not None and layout.split:
            mask = mask[masks.index_of(next(each_image(layout)), layout, mask)]
        done = [
            (Q, segmenting.segment_array(shown, replace(options, Q=Q), source, False, layout.image_channel_axis, mask))
            for Q in Qs
        ]
        for warning in segmenting.warned_once([one for _, one in done]):
            warn(f"{source}: {warning}")
        chosen = next((one.chosen_q for _, one in done if one.chosen_q is not None), None)
        segmentations = [(scale_text(Q, one.chosen_q), one.labels) for Q, one in done]
        figure = draw(shown, segmentations, ", ".join([source.name + told, *options.settings()]), layout)
        save(figure, checked.target, options.force)
    return chosen


def draw(
    image: np.ndarray,
    segmentations: Sequence[tuple[float | str, np.ndarray]],
    title: str,
    layout: Layout | None = None,
) -> Any:
    """A figure of one row: the image (of `layout`, by default a grey image or stack), then for
    each Q (a number, or as told) and label image the image again with its region boundaries
    over it, titled with Q and the region count.

    Of a 3-D stack it shows the middle slice; the counts are of the whole stack. An image of
    several channels is drawn in colour: its first three as red, green and blue.
    """
    require("matplotlib", "cli")
    from matplotlib.figure import Figure

    if layout is None:
        layout = Layout("ZYX"[-image.ndim :], image.shape, image.dtype)
    image, levels = _drawable(image, layout.image_channel_axis)

    def shown(volume: np.ndarray) -> np.ndarray:
        return volume[volume.shape[0] // 2] if len(layout.image_shape) == 3 else volume

    if len(layout.image_shape) == 3:
        title += f", slice z = {image.shape[0] // 2} of {image.shape[0]}"
    panels = [(f"input: {counted(levels, layout.level_noun())}", None)] + [
        (f"Q = {Q if isinstance(Q, str) else f'{Q:g}'}: {counted(segmenting.region_count(labels), 'region')}", labels)
        for Q, labels in segmentations
    ]
    height, width = shown(image).shape[:2]
    aspect = min(max(height / width, 0.25), 4.0)  # very thin images get a letterboxed panel
    figure = Figure(figsize=(PANEL_INCHES * len(panels), PANEL_INCHES * aspect + 0.6), layout="constrained")
    # An image larger than its panel is drawn with some of its pixels left out: lines as wide
    # as the pixels drawn in one dot all stay in sight.
    line_width = math.ceil(max(height, width) / (PANEL_INCHES * DOTS_PER_INCH))
    low, high = image.min(), image.max()
    for axes, (panel_title, labels) in zip(figure.subplots(1, len(panels), squeeze=False)[0], panels):
        if image.ndim > len(layout.image_shape):  # in colour, already stretched
            axes.imshow(shown(image), interpolation="nearest")
        else:
            axes.imshow(shown(image), cmap="gray", vmin=low, vmax=high, interpolation="nearest")
        if labels is not None:
            overlay = np.zeros((height, width, 4), np.uint8)
            overlay[boundaries(shown(labels), line_width)] = BOUNDARY_COLOUR
            axes.imshow(overlay, interpolation="nearest")
        axes.set_title(panel_title, fontsize="medium")
        axes.set_axis_off()
    figure.suptitle(title)
    return figure


def _drawable(image: np.ndarray, channel_axis: int | None) -> tuple[np.ndarray, int]:
    """The image as drawn, and its count of distinct values: an image of channels as red,
    green and blue between 0 and 1, stretched together from their least to their largest value
    (a second channel green, a missing third black)."""
    levels = len(np.unique(image))
    if channel_axis is None:
        return image, levels
    channels = np.moveaxis(image, channel_axis, -1)[..., :3].astype(np.float64)
    low, spread = channels.min(), channels.max() - channels.min()
    stretched = (channels - low) / (spread if spread > 0 else 1)
    missing = 3 - stretched.shape[-1]
    if missing:
        stretched = np.concatenate([stretched, np.zeros(stretched.shape[:-1] + (missing,))], axis=-1)
    return stretched, levels


def save(figure: Any, path: Path, force: bool) -> None:
    file_type = picture_format(path)
    write_atomically(path, lambda file: figure.savefig(file, format=file_type, dpi=DOTS_PER_INCH), force)
