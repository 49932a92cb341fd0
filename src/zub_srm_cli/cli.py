"""The ``zub-srm`` command line: segment, preview and batch."""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path
from typing import NoReturn, Optional, Sequence

from zub_srm_cli import batch, preview
from zub_srm_cli.images import (
    PIXEL_TYPES,
    InputError,
    check_target,
    prepare,
    read_image,
    segment_array,
    segment_file,
)

FORMATS_NOTE = (
    "Reads and writes PNG, JPEG, PGM and TIFF (2-D images and 3-D TIFF stacks) of unsigned 8-, 16- "
    "or 32-bit grey levels; the output keeps the pixel type. Exit status: 0 on success, 2 on a usage "
    "or input error, told in one line on standard error."
)


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line on standard error, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"Q must be a positive number, not {text!r}")
    return value


def worker_count(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"the worker count must be a positive whole number, not {text!r}")
    return int(text)


def build_parser() -> Parser:
    parser = Parser(
        prog="zub-srm",
        description="Segments grey-level images and 3-D stacks by Statistical Region Merging.",
        epilog=FORMATS_NOTE,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    common = Parser(add_help=False)
    common.add_argument(
        "--grey", "--gray", action="store_true", help="segment colour images by their luminance"
    )
    common.add_argument(
        "--cast",
        choices=PIXEL_TYPES,
        help="stretch the pixel values, minimum to maximum, onto the full range of this type "
        "(for int16 or floating-point images, or to widen a narrow range)",
    )
    common.add_argument("--force", action="store_true", help="overwrite existing output files")
    q_help = "scale: larger values keep more, smaller regions; smaller values merge more"

    one = commands.add_parser(
        "segment",
        parents=[common],
        help="segment one image or stack",
        description="Segments INPUT and writes the result, each pixel its region's mean, to OUTPUT.",
        epilog=FORMATS_NOTE,
    )
    one.add_argument("input", type=Path, metavar="INPUT")
    one.add_argument("-o", "--output", type=Path, required=True, metavar="OUTPUT",
                     help="the file to write, in the format its suffix names")
    one.add_argument("-Q", type=scale, default=32.0, help=f"{q_help} (default: 32)")
    one.set_defaults(run=run_segment)

    look = commands.add_parser(
        "preview",
        parents=[common],
        help="draw the segmentations at several Q side by side",
        description="Draws INPUT beside its segmentation at each Q, titled with Q and the number "
        "of grey levels, to choose Q by eye. Of a 3-D stack it shows the middle slice.",
    )
    look.add_argument("input", type=Path, metavar="INPUT")
    look.add_argument("-o", "--output", type=Path, required=True, metavar="PREVIEW",
                      help="the picture to write: .png, .svg or .pdf")
    look.add_argument("-Q", type=scale, nargs="+", default=[8.0, 32.0, 128.0],
                      help=f"{q_help} (default: 8 32 128)")
    look.set_defaults(run=run_preview)

    many = commands.add_parser(
        "batch",
        parents=[common],
        help="segment many files, on local processes or a Dask cluster",
        description="Segments each INPUT into DIR under its own file name. A file that fails is "
        "reported and the others go on; the exit status is 2 if any failed.",
        epilog=FORMATS_NOTE,
    )
    many.add_argument("inputs", type=Path, nargs="+", metavar="INPUT")
    many.add_argument("--out-dir", type=Path, required=True, metavar="DIR",
                      help="the folder to write to (made if missing)")
    many.add_argument("-Q", type=scale, default=32.0, help=f"{q_help} (default: 32)")
    where = many.add_mutually_exclusive_group()
    where.add_argument("-j", "--jobs", type=worker_count, metavar="N",
                       help="worker processes (default: one per CPU)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="send the work to the Dask distributed scheduler at ADDRESS, such as "
                       "tcp://HOST:8786 (needs zub_srm[dask] here and zub_srm[cli] on the workers, "
                       "which must see the same paths)")
    many.set_defaults(run=run_batch)
    return parser


def run_segment(args: argparse.Namespace) -> int:
    image, result = segment_file(args.input, args.output, args.Q, args.grey, args.cast, args.force)
    shape = "x".join(map(str, image.shape))
    print(
        f"{args.input}: {shape} {image.dtype}, Q = {args.Q:g}: {preview.grey_levels(image)} grey levels "
        f"in, {preview.grey_levels(result)} out; wrote {args.output}"
    )
    return 0


def run_preview(args: argparse.Namespace) -> int:
    preview.picture_format(args.output)
    check_target(args.output, args.force)
    image = prepare(*read_image(args.input), args.input, args.grey, args.cast)
    segmentations = [(Q, segment_array(image, Q, args.input)) for Q in args.Q]
    figure = preview.draw(image, segmentations, args.input.name)
    preview.save(figure, args.output, args.force)
    print(f"{args.input}: wrote {args.output} (Q = {', '.join(f'{Q:g}' for Q in args.Q)})")
    return 0


def run_batch(args: argparse.Namespace) -> int:
    jobs = batch.plan(args.inputs, args.out_dir, args.Q, args.grey, args.cast, args.force)
    try:
        args.out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise InputError(f"{args.out_dir}: cannot make this folder ({error.strerror or error})") from None
    if args.scheduler is not None:
        outcomes = batch.on_cluster(jobs, args.scheduler)
    else:
        outcomes = batch.on_pool(jobs, min(args.jobs or os.cpu_count() or 1, len(jobs)))
    failed = batch.run(jobs, outcomes)
    done = len(jobs) - failed
    print(f"segmented {done} of {len(jobs)} files into {args.out_dir}")
    if failed:
        print(f"zub-srm: error: {failed} of {len(jobs)} files failed", file=sys.stderr)
        return 2
    return 0


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("zub_srm")
    except PackageNotFoundError:
        return "unknown"


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line `argv` (default: this process's); returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:  # --help, --version or a usage error, already reported
        return stop.code if isinstance(stop.code, int) else 2
    try:
        return int(args.run(args))
    except InputError as error:
        print(f"zub-srm: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("zub-srm: interrupted", file=sys.stderr)
        return 130

