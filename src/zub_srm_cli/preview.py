"""The preview picture: an image beside its region boundaries at several values of Q."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np

from zub_srm_cli import running, segmenting
from zub_srm_cli.conversion import each_image
from zub_srm_cli.vocabulary import Checked, Layout, Warn, counted, require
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


def preview_and_write(checked: Checked, Qs: Sequence[float], warn: Warn) -> None:
    """Decodes a checked file, segments its first image at each Q, and writes the picture."""
    source, options = checked.source, checked.options
    with running.told_in_one_line(source):
        image, _ = running.decode(checked, warn)
        shown, told = first_image(image, checked.layout)
        segmentations = [
            (Q, segmenting.segment_array(shown, replace(options, Q=Q), source, means=False)[0]) for Q in Qs
        ]
        figure = draw(shown, segmentations, ", ".join([source.name + told, *options.settings()]))
        save(figure, checked.target, options.force)


def draw(image: np.ndarray, segmentations: Sequence[tuple[float, np.ndarray]], title: str) -> Any:
    """A figure of one row: the image, then for each Q and label image the image again with its
    region boundaries over it, titled with Q and the region count.

    Of a 3-D stack it shows the middle slice; the counts are of the whole stack.
    """
    require("matplotlib", "cli")
    from matplotlib.figure import Figure

    def shown(volume: np.ndarray) -> np.ndarray:
        return volume[volume.shape[0] // 2] if volume.ndim == 3 else volume

    if image.ndim == 3:
        title += f", slice z = {image.shape[0] // 2} of {image.shape[0]}"
    panels = [(f"input: {counted(len(np.unique(image)), 'grey level')}", None)] + [
        (f"Q = {Q:g}: {counted(segmenting.region_count(labels), 'region')}", labels) for Q, labels in segmentations
    ]
    height, width = shown(image).shape
    aspect = min(max(height / width, 0.25), 4.0)  # very thin images get a letterboxed panel
    figure = Figure(figsize=(PANEL_INCHES * len(panels), PANEL_INCHES * aspect + 0.6), layout="constrained")
    # An image larger than its panel is drawn with some of its pixels left out: lines as wide
    # as the pixels drawn in one dot all stay in sight.
    line_width = math.ceil(max(height, width) / (PANEL_INCHES * DOTS_PER_INCH))
    low, high = image.min(), image.max()
    for axes, (panel_title, labels) in zip(figure.subplots(1, len(panels), squeeze=False)[0], panels):
        axes.imshow(shown(image), cmap="gray", vmin=low, vmax=high, interpolation="nearest")
        if labels is not None:
            overlay = np.zeros((height, width, 4), np.uint8)
            overlay[boundaries(shown(labels), line_width)] = BOUNDARY_COLOUR
            axes.imshow(overlay, interpolation="nearest")
        axes.set_title(panel_title, fontsize="medium")
        axes.set_axis_off()
    figure.suptitle(title)
    return figure


def save(figure: Any, path: Path, force: bool) -> None:
    file_type = picture_format(path)
    write_atomically(path, lambda file: figure.savefig(file, format=file_type, dpi=DOTS_PER_INCH), force)
