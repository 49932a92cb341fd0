"""The preview picture: an image beside its segmentations at several values of Q."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Sequence, Tuple

import numpy as np

from zub_srm_cli.images import InputError, Layout, each_image, require
from zub_srm_cli.writing import write_atomically

# Suffixes of the files a preview can be written to, and matplotlib's names for them.
PICTURE_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}

PANEL_INCHES = 3.2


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


def first_image(image: np.ndarray, layout: Layout) -> Tuple[np.ndarray, str]:
    """The image of the first channel and time point, and what to add to the title to say so."""
    if not layout.split:
        return image, ""
    shown = image[next(each_image(layout))]
    told = ", ".join(f"{layout.axes[axis]} = 0 of {layout.shape[axis]}" for axis in layout.split)
    return shown, f" ({told})"


def draw(image: np.ndarray, segmentations: Sequence[Tuple[float, np.ndarray]], title: str) -> Any:
    """A figure of one row: the image, then each segmentation titled with Q and its grey levels.

    Of a 3-D stack it shows the middle slice; the counts are of the whole stack.
    """
    require("matplotlib", "cli")
    from matplotlib.figure import Figure

    def shown(volume: np.ndarray) -> np.ndarray:
        return volume[volume.shape[0] // 2] if volume.ndim == 3 else volume

    if image.ndim == 3:
        title += f", slice z = {image.shape[0] // 2} of {image.shape[0]}"
    panels = [("input", image)] + [(f"Q = {Q:g}", result) for Q, result in segmentations]
    height, width = shown(image).shape
    aspect = min(max(height / width, 0.25), 4.0)  # very thin images get a letterboxed panel
    figure = Figure(figsize=(PANEL_INCHES * len(panels), PANEL_INCHES * aspect + 0.6), layout="constrained")
    low, high = image.min(), image.max()
    for axes, (label, data) in zip(figure.subplots(1, len(panels), squeeze=False)[0], panels):
        axes.imshow(shown(data), cmap="gray", vmin=low, vmax=high, interpolation="nearest")
        axes.set_title(f"{label}: {grey_levels_text(data)}", fontsize="medium")
        axes.set_axis_off()
    figure.suptitle(title)
    return figure


def save(figure: Any, path: Path, force: bool) -> None:
    file_type = picture_format(path)
    write_atomically(path, lambda file: figure.savefig(file, format=file_type, dpi=100), force)
