"""The ``zub-srm`` command line: segment, preview and batch."""

from __future__ import annotations

import argparse
import dataclasses
import math
import signal
import sys
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Literal, NoReturn

from zub_srm_cli import batch, checking, cluster, memory, preview, reading, running, segmenting, zarr_images
from zub_srm_cli.vocabulary import (
    AUTO_Q,
    DEFAULT_Q,
    PIXEL_TYPES,
    InputError,
    Options,
    WorkError,
    label_types_text,
)

EXIT_STATUS_NOTE = (
    "Exit status: 0 when every file was segmented, 1 when some failed, 2 on a usage or input "
    "error found before any work (each told in one line on standard error), 130 on an "
    "interrupt and 143 on SIGTERM (workers ended, temporary files removed)."
)
FORMATS_NOTE = (
    "Reads and writes PNG, JPEG, PGM, TIFF and NumPy's NPY of unsigned 8-, 16- or 32-bit grey "
    "levels, colour (RGB and RGBA, segmented in colour unless --grey; alpha is dropped) and, in "
    "TIFF and NPY, float32 or float64 values (within --data-range, by default 0 to 1): 2-D "
    "images, TIFF stacks and hyperstacks, whose channels (C) and time points (T) are segmented "
    "each on its own (or, with --channel-axis, the channels together) and written back in the "
    "same axes order with the input's metadata, and 2-D or 3-D NPY arrays (Y, X or Z, Y, X). The "
    "output keeps the pixel type; a label image is "
    f"{label_types_text()}. A zarr or OME-Zarr image (segment INPUT.zarr, or -o OUTPUT.zarr) is "
    "segmented chunk by chunk on Dask into an OME-Zarr label image (Python 3.11 or newer). " + EXIT_STATUS_NOTE
)
WORKERS_HELP = (
    "worker processes; -j 1 segments in this process (default: one per CPU, fewer where the "
    "largest inputs would not fit in the available memory (MemAvailable of /proc/meminfo) "
    "together, counting for each file "
    "its decoded pixels, its result and the segmenter's working memory, about "
    f"{memory.segmenter_bytes_per_pixel(2, 'uint8')} bytes a pixel in 2-D, "
    f"{memory.segmenter_bytes_per_pixel(2, 'uint32')} for uint32, and "
    f"{memory.segmenter_bytes_per_pixel(3, 'uint8')} a voxel in 3-D)"
)


# The options of `segment` for zarr images only, by their attribute.
CHUNKED_FLAGS = {
    "--labels-name": "labels_name",
    "--chunks": "chunks",
    "--scheduler": "scheduler",
    "--wait-for-workers": "wait_for_workers",
}
LINK_RULE = "a symbolic link there is replaced by the new file, never written through"


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line on standard error, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class Terminated(BaseException):
    """SIGTERM arrived: handled as an interrupt is, through the cleanup on the way out."""


def number(text: str) -> float | None:
    """The number that `text` writes in ASCII, as Python writes floats (None: it is none)."""
    if not text.isascii() or "_" in text:
        return None
    try:
        return float(text)
    except ValueError:
        return None


def scale(text: str) -> float:
    value = number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"Q must be a number, not {text!r}")
    refusal = segmenting.refusal_of_q(value)  # the module's own rule, in its words
    if refusal is not None:
        raise argparse.ArgumentTypeError(refusal)
    return value


def scale_or_auto(text: str) -> float | str:
    """A Q, or "auto" for the module to choose one from each image's noise."""
    return AUTO_Q if text == AUTO_Q else scale(text)


def smoothing(text: str) -> float:
    """--order-sigma: 0 for none, or a standard deviation the module takes."""
    value = number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"the smoothing must be a number of pixels, not {text!r}")
    refusal = segmenting.refusal_of_order_sigma(value)
    if refusal is not None:
        raise argparse.ArgumentTypeError(refusal)
    return value


def range_end(text: str) -> float:
    value = number(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"--data-range takes two numbers, not {text!r}")
    return value


def axis(text: str) -> int:
    """An axis, counted from 0, or from -1 at the end."""
    digits = text[1:] if text.startswith("-") else text
    if not (digits.isascii() and digits.isdigit()) or len(digits) > 3:
        raise argparse.ArgumentTypeError(
            f"the channel axis must be a whole number (negative counts from the end), not {text!r}"
        )
    return int(text)


def seconds(text: str) -> float:
    value = number(text)
    if value is None or not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"the wait must be a positive number of seconds, not {text!r}")
    return value


def whole_number(least: int, what: str, most: int | None = None) -> Any:
    if most is not None:
        kind = f"a whole number from {least} to {most}"
    else:
        kind = "a positive whole number" if least == 1 else f"a whole number, {least} or more"

    def parse(text: str) -> int:
        # ASCII digits only: str.isdigit() and int() take other scripts' digits too.
        try:
            value = int(text) if text.isascii() and text.isdigit() else None
        except ValueError:  # more digits than Python converts
            value = None
        if value is None or value < least or (most is not None and value > most):
            raise argparse.ArgumentTypeError(f"{what} must be {kind}, not {text!r}")
        return value

    return parse


def add_labels_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--labels",
        action="store_true",
        help="write each pixel's region label instead of its mean: the regions numbered from 1 (in "
        f"each channel and time point on its own), as {label_types_text()}; not to JPEG, which is lossy",
    )


def chunk_sizes(text: str) -> tuple[int, ...]:
    """Chunk sizes as the command line writes them: one for every axis, or one per axis, by commas."""
    size = whole_number(1, "a chunk size")
    return tuple(size(part) for part in text.split(","))


def build_parser() -> Parser:
    parser = Parser(
        prog="zub-srm",
        description="Segments images and 3-D stacks, grey, in colour or of float values, by "
        "Statistical Region Merging.",
        epilog=FORMATS_NOTE,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    common = Parser(add_help=False)
    colour = common.add_mutually_exclusive_group()
    colour.add_argument(
        "--grey",
        "--gray",
        action="store_true",
        help="segment colour images by their luminance, 0.299 R + 0.587 G + 0.114 B, as zub-srm did "
        "before it read colour (default: colour images, RGB or RGBA, are segmented in their red, "
        "green and blue together; alpha is dropped)",
    )
    colour.add_argument(
        "--channel-axis",
        type=axis,
        metavar="N",
        help="the axis of the image as read (NPY: the array's; TIFF: the series' axes, colour "
        "samples last) that holds each pixel's channels, 1 to 4 of them, segmented together "
        "rather than each on its own, as channel_axis of zub_srm.segment",
    )
    common.add_argument(
        "--data-range",
        type=range_end,
        nargs=2,
        metavar=("LOW", "HIGH"),
        help="of float32 or float64 images: the values the image spans (default: 0 1, "
        "zub_srm.segment's); NaN, infinite values and values outside it are refused",
    )
    common.add_argument(
        "--mask",
        type=Path,
        metavar="FILE|ZARR",
        help="segment only the pixels where this grey image (of the input's shape without its "
        "channels, or of each of its channels and time points) is nonzero; the others get label 0 "
        "and mean 0 (batch: the same mask for every file; a zarr input: also a zarr array or "
        "OME-Zarr image of its shape)",
    )
    common.add_argument(
        "--order-sigma",
        type=smoothing,
        default=0.0,
        metavar="S",
        help="visit the pixel pairs in the order of their differences in the image smoothed by a "
        "Gaussian of S pixels (default: 0, none), as order_sigma of zub_srm.segment",
    )
    common.add_argument(
        "--cast",
        choices=PIXEL_TYPES,
        help="stretch the pixel values, minimum to maximum, onto the full range of this type "
        "(for int16 images, float images to segment as integers, or to widen a narrow range)",
    )
    common.add_argument(
        "--series",
        type=whole_number(0, "the series"),
        metavar="N",
        help="the series to read of a TIFF file that holds several, counted from 0",
    )
    common.add_argument(
        "--bits",
        type=whole_number(1, "the bit depth", 32),
        metavar="N",
        help="the bit depth of the data, for values that span less than their pixel type: 12 for "
        "12-bit camera images stored as uint16 (at most the type's bits; default: the type's own; "
        "a 16- or 32-bit image that uses less than 1/16 of its range is warned of)",
    )
    common.add_argument(
        "--min-size",
        type=whole_number(1, "the minimum region size"),
        default=1,
        metavar="N",
        help="join every region of fewer than N pixels to a neighbour (default: 1, none)",
    )
    q_help = "scale: larger values keep more, smaller regions; smaller values merge more"
    auto_help = (
        "; auto chooses it from each image's noise and the slope of its flat parts, with a "
        "minimum region size unless --min-size is given, and prints it (for each file, and of "
        "a file of several channels or time points the least and the largest)"
    )
    previews = [DEFAULT_Q / 4, DEFAULT_Q, DEFAULT_Q * 4]

    one = commands.add_parser(
        "segment",
        parents=[common],
        help="segment one image or stack",
        description="Segments INPUT and writes the result to OUTPUT: each pixel its region's mean, "
        "or with --labels its region's number.",
        epilog=FORMATS_NOTE,
    )
    one.add_argument("input", type=Path, metavar="INPUT")
    one.add_argument(
        "-o",
        "--output",
        type=Path,
        metavar="OUTPUT",
        help="the file to write, in the format its suffix names (needed but for a zarr image, whose "
        "labels go into the image unless -o names an OUTPUT.zarr)",
    )
    one.add_argument("-Q", type=scale_or_auto, default=DEFAULT_Q, help=f"{q_help}{auto_help} (default: {DEFAULT_Q:g})")
    one.add_argument("--force", action="store_true", help=f"overwrite an existing output file; {LINK_RULE}")
    add_labels_option(one)
    chunked = one.add_argument_group(
        "zarr images",
        "An OME-Zarr image or zarr array (INPUT.zarr) is segmented chunk by chunk on Dask into an "
        "OME-Zarr label image whose levels match the image's (shapes, coordinate transformations, "
        "units, OME-Zarr 0.4 or 0.5 as the image): into the image, as INPUT.zarr/labels/NAME, "
        "listed in INPUT.zarr/labels (the image's own arrays untouched), or with -o OUTPUT.zarr "
        "into an OME-Zarr image of its own, a copy of the image with OUTPUT.zarr/labels/NAME "
        "(needs zub_srm[ome-zarr] and Python 3.11 or newer); an interrupted run resumes where it "
        "stopped. It takes the "
        "options of a file (-Q auto chooses one Q for the whole image; --mask may also be a zarr "
        "array or OME-Zarr image; --channel-axis counts the stored array's axes, and an OME-Zarr "
        "image whose c axis holds 2 to 4 channels is segmented in colour, its labels with a c "
        "axis of size 1, or by its luminance with --grey) but --cast and --series.",
    )
    chunked.add_argument(
        "--labels-name",
        metavar="NAME",
        help="the label image's name, INPUT.zarr/labels/NAME (default: segmentation); --force "
        "replaces a label image of that name",
    )
    chunked.add_argument(
        "--chunks",
        type=chunk_sizes,
        metavar="SIZE[,SIZE...]",
        help="segment in chunks of this size, one for every axis or one per axis (default: the "
        "image's own chunks); each worker holds one chunk and a halo around it",
    )
    chunked.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="segment on the Dask distributed scheduler at ADDRESS, such as tcp://HOST:8786, whose "
        "workers need zub_srm[dask] and must see the same paths (default: a cluster on this machine)",
    )
    one.add_argument(
        "-j",
        "--jobs",
        type=whole_number(0, "the thread or worker count"),
        metavar="N",
        help="of an image file: N threads share the ordering of the pixel pairs and the setting up of "
        "the regions, about a fifth of the work (0: every core; default: 1), with the same result for any "
        "N; of a zarr image: at most N "
        "worker processes on this machine (default and 0: one per CPU, fewer where the chunks would "
        "not fit in the available memory together)",
    )
    chunked.add_argument(
        "--wait-for-workers",
        type=seconds,
        metavar="SECONDS",
        help=cluster.WORKER_WAIT_HELP,
    )
    one.set_defaults(run=segment_one_file)

    look = commands.add_parser(
        "preview",
        parents=[common],
        help="draw the segmentations at several Q side by side",
        description="Draws INPUT, then INPUT again with its region boundaries at each Q, titled "
        "with Q and the number of regions, to choose Q by eye. Of a 3-D stack it shows the middle "
        "slice (the counts are the whole stack's); of a file of several channels or time points, "
        "the first.",
        epilog=EXIT_STATUS_NOTE,
    )
    look.add_argument("input", type=Path, metavar="INPUT")
    look.add_argument(
        "-o", "--output", type=Path, required=True, metavar="PREVIEW", help="the picture to write: .png, .svg or .pdf"
    )
    look.add_argument(
        "-Q",
        type=scale_or_auto,
        nargs="+",
        default=previews,
        help=f"{q_help}; auto chooses it from the image's noise, as segment -Q auto does, and the "
        f"title and the line printed give the Q chosen (default: {' '.join(f'{Q:g}' for Q in previews)})",
    )
    look.add_argument("--force", action="store_true", help=f"overwrite an existing picture; {LINK_RULE}")
    look.set_defaults(run=draw_preview)

    many = commands.add_parser(
        "batch",
        parents=[common],
        help="segment many files, on local processes or a Dask cluster",
        description="Segments each INPUT into DIR under its own file name. Every input and output "
        "is checked before any work; a file that fails then is reported and the others go on.",
        epilog=FORMATS_NOTE,
    )
    many.add_argument("inputs", type=Path, nargs="+", metavar="INPUT")
    many.add_argument(
        "--out-dir", type=Path, required=True, metavar="DIR", help="the folder to write to (made if missing)"
    )
    many.add_argument("-Q", type=scale_or_auto, default=DEFAULT_Q, help=f"{q_help}{auto_help} (default: {DEFAULT_Q:g})")
    add_labels_option(many)
    existing = many.add_mutually_exclusive_group()
    existing.add_argument("--force", action="store_true", help=f"overwrite existing output files; {LINK_RULE}")
    existing.add_argument(
        "--skip-existing",
        action="store_true",
        help="skip the inputs whose output exists, as to resume an interrupted run",
    )
    where = many.add_mutually_exclusive_group()
    where.add_argument("-j", "--jobs", type=whole_number(1, "the worker count"), metavar="N", help=WORKERS_HELP)
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="send the work to the Dask distributed scheduler at ADDRESS, such as "
        "tcp://HOST:8786 (needs zub_srm[dask] here and zub_srm[cli] on the workers, "
        "which must see the same paths; each of their threads holds one file in memory)",
    )
    many.add_argument(
        "--wait-for-workers",
        type=seconds,
        metavar="SECONDS",
        help=cluster.WORKER_WAIT_HELP,
    )
    many.set_defaults(run=segment_many_files)
    return parser


def options_of(args: argparse.Namespace, Q: float | Literal["auto"]) -> Options:
    """The options of one run, from the command line's arguments."""
    return Options(
        Q=Q,
        grey=args.grey,
        cast=args.cast,
        force=args.force,
        series=args.series,
        bits=args.bits,
        min_size=args.min_size,
        labels=getattr(args, "labels", False),  # preview draws boundaries, never labels
        channel_axis=args.channel_axis,
        data_range=None if args.data_range is None else data_range(args.data_range),
        mask=args.mask,
        order_sigma=args.order_sigma,
    )


def data_range(ends: Sequence[float]) -> tuple[float, float]:
    low, high = ends
    refusal = segmenting.refusal_of_data_range(low, high)
    if refusal is not None:
        raise InputError(f"--data-range {low:g} {high:g}: {refusal}")
    return low, high


def warn(warning: str) -> None:
    print(f"zub-srm: warning: {warning}", file=sys.stderr)


def segment_one_file(args: argparse.Namespace) -> int:
    if zarr_images.is_zarr(args.input):
        engine = zarr_images.Engine(args.chunks, args.scheduler, args.jobs or None, args.wait_for_workers)
        print(zarr_images.segment_zarr(args.input, args.output, options_of(args, args.Q), engine, args.labels_name))
        return 0
    if args.output is None:
        raise InputError(f"{args.input}: give the file to write: -o OUTPUT (only a zarr image takes its labels in)")
    given = [flag for flag, value in CHUNKED_FLAGS.items() if getattr(args, value) is not None]
    if given:
        verb = "applies" if len(given) == 1 else "apply"
        raise InputError(f"{args.input}: {' and '.join(given)} {verb} to zarr images, not to image files")
    refusal = zarr_images.incompatible_output(args.input, args.output)
    if refusal:
        raise InputError(refusal)
    threads = 1 if args.jobs is None else args.jobs
    checked = checking.check(args.input, args.output, dataclasses.replace(options_of(args, args.Q), threads=threads))
    print(running.segment_and_write(checked, warn).summary())
    return 0


def draw_preview(args: argparse.Namespace) -> int:
    checked = checking.check(args.input, args.output, options_of(args, args.Q[0]), preview=True)
    chosen = preview.preview_and_write(checked, args.Q, warn)
    print(f"{args.input}: wrote {args.output} (Q = {', '.join(preview.scale_text(Q, chosen) for Q in args.Q)})")
    return 0


def segment_many_files(args: argparse.Namespace) -> int:
    if args.wait_for_workers is not None and args.scheduler is None:
        raise InputError("--wait-for-workers applies to a batch on a Dask cluster: add --scheduler ADDRESS")
    if args.mask is not None:
        reading.check_input(args.mask)  # once, rather than as every file's failure
    planned = batch.plan(args.inputs, args.out_dir, options_of(args, args.Q), args.skip_existing)
    jobs = planned.jobs
    if args.scheduler is not None:
        wait = args.wait_for_workers or cluster.DEFAULT_WORKER_WAIT
        outcomes = cluster.on_cluster(jobs, args.scheduler, args.out_dir, wait)
    else:
        workers = args.jobs or batch.default_worker_count(jobs)
        outcomes = batch.on_pool(jobs, workers, in_process=args.jobs == 1 or len(jobs) <= 1)
    failed = batch.report(planned, outcomes)
    skipped = f", skipped {planned.skipped} whose output exists" if planned.skipped else ""
    print(f"segmented {planned.files - failed} of {planned.files} files into {args.out_dir}{skipped}")
    if failed:
        print(f"zub-srm: error: {failed} of {planned.files} files failed", file=sys.stderr)
        return 1
    return 0


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("zub_srm")
    except PackageNotFoundError:
        return "unknown"


@contextmanager
def sigterm_as_exception() -> Iterator[None]:
    """Turns SIGTERM into a Terminated exception, once, while the command runs."""

    def terminated(signum: int, frame: Any) -> None:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second one must not cut the cleanup short
        raise Terminated

    try:
        previous = signal.signal(signal.SIGTERM, terminated)
    except ValueError:  # not the main thread: leave signals alone
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: this process's); returns the exit status."""
    with names_escaped_where_unencodable():
        return _run(argv)


@contextmanager
def names_escaped_where_unencodable() -> Iterator[None]:
    """Writes what standard output's encoding cannot hold (a file name in another script under
    PYTHONIOENCODING=ascii, or bytes that are no UTF-8) as backslash escapes, as standard error
    does, instead of failing once the work is done."""
    streams = [(stream, stream.errors) for stream in (sys.stdout, sys.stderr) if hasattr(stream, "reconfigure")]
    for stream, _ in streams:
        stream.reconfigure(errors="backslashreplace")
    try:
        yield
    finally:
        for stream, errors in streams:
            stream.reconfigure(errors=errors)


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, --version or a usage error, already reported
        return stop.code if isinstance(stop.code, int) else 2
    try:
        with sigterm_as_exception():
            return int(args.run(args))
    except WorkError as error:
        print(f"zub-srm: error: {error}", file=sys.stderr)
        return 1
    except InputError as error:
        print(f"zub-srm: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("zub-srm: interrupted", file=sys.stderr)
        return 130
    except Terminated:
        print("zub-srm: terminated", file=sys.stderr)
        return 143
