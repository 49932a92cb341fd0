"""The work on a checked file: decoding it into the grey levels to segment, segmenting and
writing the result. Every failure comes out as a Failure, told in one line."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path

import numpy as np

from zub_srm_cli import conversion, reading, segmenting, writing
from zub_srm_cli.gate import Gate
from zub_srm_cli.vocabulary import Checked, Done, Failure, InputError, TiffMetadata, Warn, WorkError, first_line


@contextmanager
def told_in_one_line(source: Path) -> Iterator[None]:
    """Turns an error that no check foresaw into a WorkError that names the file."""
    try:
        yield
    except Failure:
        raise
    except Exception as error:
        raise WorkError(f"{source}: {type(error).__name__}: {first_line(error)}") from None


def decode(checked: Checked, warn: Warn) -> tuple[np.ndarray, TiffMetadata | None]:
    """The grey-level array to segment, and of a TIFF file its metadata. Tells `warn` of values
    that do not span the levels the segmenter assumes."""
    source, options = checked.source, checked.options
    with reading.open_image(source, options.series) as opened:
        if opened.header != checked.header:
            raise InputError(f"{source}: changed since it was checked; run again")
        image = conversion.prepare(opened.load(), opened.header, checked.layout, source, options)
    warning = conversion.range_warning(image, source, options)
    if warning is not None:
        warn(warning)
    return image, opened.tiff


def segment_and_write(checked: Checked, warn: Warn, through: Gate | None = None) -> Done:
    """Decodes, segments and writes one checked file (moving it into place through the gate
    `through`, if given)."""
    with told_in_one_line(checked.source):
        image, tiff_metadata = decode(checked, warn)
        options, layout = checked.options, checked.layout
        result = segmenting.segment_image(image, layout, options, checked.source)
        for warning in result.warnings:
            warn(f"{checked.source}: {warning}")
        pixels, written = result.pixels, layout
        if options.labels:
            pixels = writing.label_image(checked.target, pixels, result.largest_label)
            written = replace(layout, dtype=pixels.dtype)
            if tiff_metadata is not None:
                tiff_metadata = replace(tiff_metadata, photometric="minisblack")  # numbers, not shades
        writing.write_image(checked.target, pixels, written, tiff_metadata, options.force, through)
        return Done(checked, len(np.unique(image)), result.regions, result.chosen_q)
