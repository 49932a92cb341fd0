"""One file, start to end: every check first, then decoding, segmenting and writing."""

from __future__ import annotations

from dataclasses import dataclass, replace
from pathlib import Path
from typing import Callable, Optional, Tuple

import numpy as np

from zub_srm_cli import images, reading, writing
from zub_srm_cli.images import Layout, Options
from zub_srm_cli.tiff import TiffMetadata

# Where a warning about a file goes: printed at once, or kept to report with the file's outcome.
Warn = Callable[[str], None]


@dataclass(frozen=True)
class Segmented:
    image: np.ndarray
    layout: Layout
    regions: int  # over all its channels and time points


def check_output(source: Path, target: Path, force: bool) -> None:
    """The checks of an output, its format aside, that need no decoding; all before any work."""
    writing.check_target(target, source)
    if not force and target.exists():
        raise writing.already_exists(target)
    writing.check_folder_writable(target.parent)


def segment_file(source: Path, target: Path, options: Options, warn: Warn) -> Segmented:
    """Checks, reads, segments and writes one file (the input is checked as it is opened)."""
    writing.check_format(target, options.labels)
    check_output(source, target, options.force)
    return segment_and_write(source, target, options, warn)


def read_prepared(
    source: Path, options: Options, warn: Warn, check: Callable[[Layout], None] = lambda layout: None
) -> Tuple[np.ndarray, Layout, Optional[TiffMetadata]]:
    """Reads a file's header, checks it (and has `check` check its layout), then decodes the
    pixels into the grey-level array to segment; returns it, its layout and, of a TIFF file,
    its metadata. Tells `warn` of values that do not span the levels the segmenter assumes."""
    with reading.open_image(source, options.series) as opened:
        layout = images.check_header(opened.header, source, options)
        check(layout)
        image = images.prepare(opened.load(), opened.header, layout, source, options)
    warning = images.range_warning(image, source, options)
    if warning is not None:
        warn(warning)
    return image, layout, opened.tiff


def segment_and_write(source: Path, target: Path, options: Options, warn: Warn) -> Segmented:
    """Reads, segments and writes one file whose input and output are checked already."""
    image, layout, tiff_metadata = read_prepared(
        source, options, warn, check=lambda layout: writing.check_holds(target, layout, options.labels)
    )
    result = images.segment_image(image, layout, options, source)
    pixels, written = result.pixels, layout
    if options.labels:
        dtype = writing.label_type(target, result.largest_label)
        pixels = pixels.astype(dtype) if dtype.itemsize < 4 else pixels.view(dtype)  # labels are positive
        written = replace(layout, dtype=dtype)
        if tiff_metadata is not None:
            tiff_metadata = replace(tiff_metadata, photometric="minisblack")  # numbers, not shades
    writing.write_image(target, pixels, written, tiff_metadata, options.force)
    return Segmented(image, layout, result.regions)
