"""The preview picture: an image beside its region boundaries at several values of Q."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any, Optional, Sequence, Tuple

import numpy as np

from zub_srm_cli.images import InputError, Layout, each_image, region_count, require
from zub_srm_cli.writing import write_atomically

# Suffixes of the files a preview can be written to, and matplotlib's names for them.
PICTURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}

PANEL_INCHES = 3.2
DOTS_PER_INCH = 100
BOUNDARY_COLOUR = (255, 200, 0, 255)  # opaque amber, as RGBA: plain on dark and light greys


def picture_format(path: Path) -> str:
    try:
        return PICTURE_FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(f"{path}: previews are written as {', '.join(PICTURE_FORMATS)} files") from None


def grey_levels(image: np.ndarray) -> int:
    return len(np.unique(image))


def grey_levels_text(image: np.ndarray) -> str:
    levels = grey_levels(image)
    return f"{levels} grey level{'' if levels == 1 else 's'}"


def regions_text(count: int, layout: Optional[Layout] = None) -> str:
    """The region count, and of a file of several channels or time points, over how many images."""
    text = f"{count} region{'' if count == 1 else 's'}"
    if layout is not None and layout.split:
        text += f" in {layout.pixels // layout.image_pixels} images"
    return text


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


def first_image(image: np.ndarray, layout: Layout) -> Tuple[np.ndarray, str]:
    """The image of the first channel and time point, and what to add to the title to say so."""
    if not layout.split:
        return image, ""
    shown = image[next(each_image(layout))]
    told = ", ".join(f"{layout.axes[axis]} = 0 of {layout.shape[axis]}" for axis in layout.split)
    return shown, f" ({told})"


def draw(image: np.ndarray, segmentations: Sequence[Tuple[float, np.ndarray]], title: str) -> Any:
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
    panels = [(f"input: {grey_levels_text(image)}", None)] + [
        (f"Q = {Q:g}: {regions_text(region_count(labels))}", labels) for Q, labels in segmentations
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
