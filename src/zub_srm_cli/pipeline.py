"""One file, start to end: every check first, then decoding, segmenting and writing."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Tuple

import numpy as np

from zub_srm_cli import images, reading, writing
from zub_srm_cli.images import Layout, Options
from zub_srm_cli.tiff import TiffMetadata


@dataclass(frozen=True)
class Segmented:
    image: np.ndarray
    result: np.ndarray
    layout: Layout


def check_output(source: Path, target: Path, force: bool) -> None:
    """The checks of an output, its format aside, that need no decoding; all before any work."""
    writing.check_target(target, source)
    if not force and target.exists():
        raise writing.already_exists(target)
    writing.check_folder_writable(target.parent)


def segment_file(source: Path, target: Path, options: Options) -> Segmented:
    """Checks, reads, segments and writes one file (the input is checked as it is opened)."""
    writing.output_format(target)
    check_output(source, target, options.force)
    return segment_and_write(source, target, options)


def read_prepared(
    source: Path, options: Options, check: Callable[[Layout], None] = lambda layout: None
) -> Tuple[np.ndarray, Layout, Optional[TiffMetadata]]:
    """Reads a file's header, checks it (and has `check` check its layout), then decodes the
    pixels into the grey-level array to segment; returns it, its layout and, of a TIFF file,
    its metadata."""
    with reading.open_image(source, options.series) as opened:
        layout = images.check_header(opened.header, source, options)
        check(layout)
        image = images.prepare(opened.load(), opened.header, layout, source, options)
    return image, layout, opened.tiff


def segment_and_write(source: Path, target: Path, options: Options) -> Segmented:
    """Reads, segments and writes one file whose input and output are checked already."""
    image, layout, tiff_metadata = read_prepared(
        source, options, check=lambda layout: writing.check_holds(target, layout)
    )
    result = images.segment_image(image, layout, options.Q, source)
    writing.write_image(target, result, layout, tiff_metadata, options.force)
    return Segmented(image, result, layout)
