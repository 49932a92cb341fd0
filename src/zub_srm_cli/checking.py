"""The checks of a file before any work: its output's name and place, its input, and what the
input's header says, against what the command and the output format can take."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

import zub_srm
from zub_srm_cli import reading, writing
from zub_srm_cli.vocabulary import (
    DEPTH_AXES,
    LABEL_TYPES,
    PIXEL_TYPES,
    SPLIT_AXES,
    Checked,
    Header,
    InputError,
    Layout,
    Options,
)


def check(source: Path, target: Path, options: Options, preview: bool = False) -> Checked:
    """Every check of one file to segment into `target` (or, with `preview`, to draw there),
    in the order a user fixes them: the output's name and place, then the input; clears the
    way by removing what killed writers of `target` left."""
    check_output_name(target, options, preview)
    if check_target(source, target) and not options.force:
        raise InputError(writing.already_exists(target))
    check_folder_writable(target.parent)
    checked = check_contents(source, target, options, preview)
    writing.remove_stale(target.parent, [target.name])
    return checked


def check_output_name(target: Path, options: Options, preview: bool = False) -> None:
    """Refuses an output of a type not written, or one that cannot hold labels."""
    if preview:
        writing.picture_format(target)
        return
    name, types = writing.output_format(target)
    if options.labels and LABEL_TYPES[0].name not in types:
        raise InputError(f"{target}: {name} is lossy and cannot hold labels; write them to .tif or .png")


def check_target(source: Path, target: Path) -> bool:
    """Refuses an output that cannot be written or would replace the input; returns whether
    something is there already: a file, or a symbolic link (which --force replaces as a link)."""
    try:
        folder = target.parent
        if not folder.is_dir():
            raise InputError(f"{folder}: no such folder")
        length, limit = len(os.fsencode(target.name)), writing.name_limit(folder)
        if length > limit:
            raise InputError(f"{target}: file name too long ({length} bytes; at most {limit} here)")
        if is_same_file(source, target):
            raise InputError(f"{target}: is the input {source}; choose another output")
        if target.is_dir():
            raise InputError(f"{target}: is a folder")
        return os.path.lexists(target)
    except OSError as error:  # such as a path longer than the system takes
        raise InputError(f"{target}: cannot write there ({error.strerror or error})") from None


def is_same_file(source: Path, target: Path) -> bool:
    """Whether `target` is `source`, by device and inode: through hard and symbolic links too."""
    try:
        return os.path.samefile(source, target)
    except OSError:
        return False


def check_folder_writable(folder: Path) -> None:
    """Creates and removes a temporary file in `folder`, as writing an output will."""
    try:
        descriptor, temporary = writing.create_beside(folder / "probe")
    except OSError as error:
        raise InputError(f"{folder}: cannot write in this folder ({error.strerror or error})") from None
    os.close(descriptor)
    os.unlink(temporary)


def check_contents(source: Path, target: Path, options: Options, preview: bool = False) -> Checked:
    """Reads the input's header and refuses what the command or the output cannot take."""
    with reading.open_image(source, options.series) as opened:
        header = opened.header
    layout = layout_of(header, source, options)
    if not preview:
        check_holds(target, layout, options.labels)
    return Checked(source, target, options, header, layout)


def layout_of(header: Header, source: Path, options: Options) -> Layout:
    """Refuses, from the header alone, an image the command cannot segment; returns its layout."""
    if header.pixels > zub_srm.MAX_PIXELS:
        raise InputError(f"{source}: {header.pixels} pixels; zub-srm segments at most {zub_srm.MAX_PIXELS}")
    if header.pixels == 0:
        raise InputError(f"{source}: the image has no pixels")
    if header.colour and not options.grey:
        raise InputError(f"{source}: colour image; zub-srm segments grey levels (add --grey to use its luminance)")
    dtype = np.dtype(header.dtype).newbyteorder("=")
    if options.cast is not None:
        if dtype.kind not in "biuf":
            raise InputError(f"{source}: {dtype} pixels cannot be rescaled")
        dtype = np.dtype(options.cast)
    elif dtype.name not in PIXEL_TYPES:
        raise InputError(
            f"{source}: {dtype} pixels are not supported; zub-srm segments uint8, uint16 or "
            "uint32 images (add --cast uint8|uint16|uint32 to rescale)"
        )
    if options.bits is not None and options.bits > 8 * dtype.itemsize:
        raise InputError(
            f"{source}: --bits {options.bits} is more than {dtype} pixels hold (at most {8 * dtype.itemsize})"
        )
    axes, shape = header.axes, header.shape
    if header.colour:
        axes, shape = axes[:-1], shape[:-1]
    return Layout(_placed_axes(axes, source), shape, dtype)


def _placed_axes(axes: str, source: Path) -> str:
    others = axes[:-2]
    depth = [letter for letter in others if letter in DEPTH_AXES]
    misplaced = [letter for letter in others if letter not in DEPTH_AXES + SPLIT_AXES]
    repeated = len(set(others)) < len(others)
    if axes[-2:] != "YX" or misplaced or len(depth) > 1 or repeated:
        raise InputError(
            f"{source}: {len(axes)}-D image with axes {axes}; zub-srm segments 2-D images and 3-D "
            "stacks (axes YX or ZYX), each channel (C) and time point (T) on its own"
        )
    return axes


def check_holds(target: Path, layout: Layout, labels: bool) -> None:
    """Refuses an output whose format cannot store an image of `layout`, or its labels (whose
    pixel type is known only once they are counted: see writing.label_image)."""
    name, types = writing.output_format(target)
    stack = len(layout.axes) == 3 and not layout.split
    if name == "NPY" and not (layout.axes == "YX" or stack):
        raise InputError(f"{target}: NPY files hold 2-D images and 3-D stacks; write {layout.axes} images to .tif")
    if name not in ("TIFF", "NPY") and layout.axes != "YX":
        what = "3-D stacks" if stack else f"{layout.axes} images"
        raise InputError(f"{target}: {name} files hold 2-D images; write {what} to .tif")
    if not labels and layout.dtype.name not in types:
        raise InputError(f"{target}: {name} files hold {' or '.join(types)} pixels, not {layout.dtype}; write to .tif")
