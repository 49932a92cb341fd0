"""The checks of a file before any work: its output's name and place, its input, and what the
input's header says, against what the command and the output format can take."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

import zub_srm
from zub_srm_cli import masks, reading, segmenting, writing
from zub_srm_cli.vocabulary import (
    COLOUR_AXIS,
    COLOUR_CHANNELS,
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
    if options.mask is not None:
        masks.check_mask(options.mask, layout, source)
    if not preview:
        check_holds(target, layout, options.labels)
    return Checked(source, target, options, header, layout)


def layout_of(header: Header, source: Path, options: Options) -> Layout:
    """Refuses, from the header alone, an image the command cannot segment; returns its layout."""
    if header.pixels > zub_srm.MAX_PIXELS:
        raise InputError(f"{source}: {header.pixels} pixels; zub-srm segments at most {zub_srm.MAX_PIXELS}")
    if header.pixels == 0:
        raise InputError(f"{source}: the image has no pixels")
    dtype = _pixel_type(header, source, options)
    axes, shape = header.axes, header.shape
    channel_axis = None
    if header.colour:
        _check_colour_axis(header, source, options)
        if options.grey:
            axes, shape = axes[:-1], shape[:-1]
        else:  # red, green and blue, segmented together; alpha is dropped, as by --grey
            shape, channel_axis = shape[:-1] + (COLOUR_CHANNELS,), len(shape) - 1
    elif options.channel_axis is not None:
        axes, channel_axis = _channel_axes(header, source, options.channel_axis)
    if channel_axis is not None:
        refusal = segmenting.refusal_of_channels(shape[channel_axis])
        if refusal is not None:
            raise InputError(f"{source}: axis {channel_axis} ({axes[channel_axis]}) as its channels: {refusal}")
        spatial = axes[:channel_axis] + axes[channel_axis + 1 :]
        _placed_axes(spatial, source)
    else:
        _placed_axes(axes, source)
    return Layout(axes, shape, dtype, channel_axis)


def _pixel_type(header: Header, source: Path, options: Options) -> np.dtype:
    """The pixel type that is segmented; refuses the ones the module does not take, and the
    options that do not apply to it."""
    dtype = np.dtype(header.dtype).newbyteorder("=")
    if options.cast is not None:
        if dtype.kind not in "biuf":
            raise InputError(f"{source}: {dtype} pixels cannot be rescaled")
        dtype = np.dtype(options.cast)
    elif dtype.kind == "b":  # as 0 and 255, zub_srm.segment's rule (conversion.prepare)
        dtype = np.dtype(np.uint8)
    elif not (dtype.name in PIXEL_TYPES or (dtype.kind in "fi" and segmenting.takes_pixel_type(dtype))):
        raise InputError(
            f"{source}: {dtype} pixels are not supported; zub-srm segments uint8, uint16 or uint32 "
            "images, float16, float32 or float64 ones, int8, int16 or int32 ones (shifted onto the unsigned "
            "type, as zub_srm.segment does) and bool ones (as 0 and 255) (add --cast uint8|uint16|uint32 "
            "to rescale)"
        )
    if dtype.kind == "f":
        if options.bits is not None:
            raise InputError(f"{source}: --bits applies to integer images; give a float image's range by --data-range")
    elif options.data_range is not None:
        raise InputError(
            f"{source}: --data-range applies to float images; {dtype} pixels span their type's range "
            "(--bits N for data of fewer bits)"
        )
    if options.bits is not None and options.bits > 8 * dtype.itemsize:
        raise InputError(
            f"{source}: --bits {options.bits} is more than {dtype} pixels hold (at most {8 * dtype.itemsize})"
        )
    return dtype


def _check_colour_axis(header: Header, source: Path, options: Options) -> None:
    """A colour file's channels are its colour samples, last: --channel-axis may name only them."""
    if options.channel_axis is None:
        return
    last = len(header.shape) - 1
    if options.channel_axis not in (last, -1):
        raise InputError(
            f"{source}: a colour image, whose channels are its red, green and blue (axis {last} or -1, "
            f"as zub-srm reads it), not axis {options.channel_axis}"
        )


def _channel_axes(header: Header, source: Path, given: int) -> tuple[str, int]:
    """The axes of a grey file whose axis `given` holds each pixel's channels, and that axis's
    position. The channel axis is named C (T if it was that), and where the file names its
    axes by their place only (an NPY array), the others are named again by place: Z, Y, X."""
    count = len(header.shape)
    if not -count <= given < count:
        raise InputError(
            f"{source}: has no axis {given}; its {count} axes are {header.axes} (--channel-axis counts "
            "from 0, or from -1 at the end)"
        )
    at = given % count
    axes = header.axes
    rest = axes[:at] + axes[at + 1 :]
    if rest[-2:] != "YX":
        if any(letter in SPLIT_AXES for letter in rest) or len(rest) not in (2, 3):
            raise InputError(f"{source}: axis {given} ({axes[at]}) of axes {axes} cannot hold channels")
        rest = "ZYX"[-len(rest) :]
    letter = axes[at] if axes[at] in SPLIT_AXES or "C" in rest else "C"
    return rest[:at] + letter + rest[at:], at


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
    written = layout.without_channels() if labels else layout
    grey = layout.without_channels()
    stack = len(grey.axes) == 3 and not grey.split
    if name == "NPY" and not (grey.axes == "YX" or stack):
        raise InputError(f"{target}: NPY files hold 2-D images and 3-D stacks; write {grey.axes} images to .tif")
    if name not in ("TIFF", "NPY") and grey.axes != "YX":
        what = "3-D stacks" if stack else f"{grey.axes} images"
        raise InputError(f"{target}: {name} files hold 2-D images; write {what} to .tif")
    if written.channel_axis is not None and name not in ("TIFF", "NPY"):
        colour = written.axes[-1] == COLOUR_AXIS and written.dtype.name == "uint8"
        if name not in writing.COLOUR_FORMATS or not colour:
            held = f"8-bit colour and {' or '.join(types)} grey" if name in writing.COLOUR_FORMATS else "grey"
            raise InputError(
                f"{target}: {name} files hold {held} images, not {written.channels} channels of "
                f"{written.dtype}; write the means to .tif or .npy, or add --labels or --grey"
            )
    if not labels and layout.dtype.name not in types:
        raise InputError(f"{target}: {name} files hold {' or '.join(types)} pixels, not {layout.dtype}; write to .tif")
