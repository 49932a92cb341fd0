"""The ``zub-srm`` command line: segment, preview and batch."""

from __future__ import annotations

import argparse
import math
import signal
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator, NoReturn, Optional, Sequence

from zub_srm_cli import batch, images, memory, pipeline, preview
from zub_srm_cli.images import PIXEL_TYPES, InputError, Options, WorkError

EXIT_STATUS_NOTE = (
    "Exit status: 0 when every file was segmented, 1 when some failed, 2 on a usage or input "
    "error found before any work (each told in one line on standard error), 130 on an "
    "interrupt and 143 on SIGTERM (workers ended, temporary files removed)."
)
FORMATS_NOTE = (
    "Reads and writes PNG, JPEG, PGM and TIFF of unsigned 8-, 16- or 32-bit grey levels: 2-D "
    "images, and TIFF stacks and hyperstacks, whose channels (C) and time points (T) are "
    "segmented each on its own and written back in the same axes order with the input's "
    "metadata. The output keeps the pixel type; a label image is uint16, or uint32 TIFF "
    "past 65535 regions. " + EXIT_STATUS_NOTE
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


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line on standard error, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class Terminated(BaseException):
    """SIGTERM arrived: handled as an interrupt is, through the cleanup on the way out."""


def scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"Q must be a positive number, not {text!r}")
    return value


def whole_number(least: int, what: str, most: Optional[int] = None) -> Any:
    if most is not None:
        kind = f"a whole number from {least} to {most}"
    else:
        kind = "a positive whole number" if least == 1 else f"a whole number, {least} or more"

    def parse(text: str) -> int:
        if not text.isdigit() or int(text) < least or (most is not None and int(text) > most):
            raise argparse.ArgumentTypeError(f"{what} must be {kind}, not {text!r}")
        return int(text)

    return parse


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

    one = commands.add_parser(
        "segment",
        parents=[common],
        help="segment one image or stack",
        description="Segments INPUT and writes the result to OUTPUT: each pixel its region's mean, "
        "or with --labels its region's number.",
        epilog=FORMATS_NOTE,
    )
    one.add_argument("input", type=Path, metavar="INPUT")
    one.add_argument("-o", "--output", type=Path, required=True, metavar="OUTPUT",
                     help="the file to write, in the format its suffix names")
    one.add_argument("-Q", type=scale, default=32.0, help=f"{q_help} (default: 32)")
    one.add_argument("--force", action="store_true", help="overwrite an existing output file")
    one.add_argument(
        "--labels",
        action="store_true",
        help="write each pixel's region label instead of its mean: the regions numbered from 1 (in "
        "each channel and time point on its own), as uint16, or past 65535 regions as uint32, "
        "which only TIFF holds; not to JPEG, which is lossy",
    )
    one.set_defaults(run=run_segment)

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
    look.add_argument("-o", "--output", type=Path, required=True, metavar="PREVIEW",
                      help="the picture to write: .png, .svg or .pdf")
    look.add_argument("-Q", type=scale, nargs="+", default=[8.0, 32.0, 128.0],
                      help=f"{q_help} (default: 8 32 128)")
    look.add_argument("--force", action="store_true", help="overwrite an existing picture")
    look.set_defaults(run=run_preview)

    many = commands.add_parser(
        "batch",
        parents=[common],
        help="segment many files, on local processes or a Dask cluster",
        description="Segments each INPUT into DIR under its own file name. Every input and output "
        "is checked before any work; a file that fails then is reported and the others go on.",
        epilog=FORMATS_NOTE,
    )
    many.add_argument("inputs", type=Path, nargs="+", metavar="INPUT")
    many.add_argument("--out-dir", type=Path, required=True, metavar="DIR",
                      help="the folder to write to (made if missing)")
    many.add_argument("-Q", type=scale, default=32.0, help=f"{q_help} (default: 32)")
    existing = many.add_mutually_exclusive_group()
    existing.add_argument("--force", action="store_true", help="overwrite existing output files")
    existing.add_argument("--skip-existing", action="store_true",
                          help="skip the inputs whose output exists, as to resume an interrupted run")
    where = many.add_mutually_exclusive_group()
    where.add_argument("-j", "--jobs", type=whole_number(1, "the worker count"), metavar="N", help=WORKERS_HELP)
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="send the work to the Dask distributed scheduler at ADDRESS, such as "
                       "tcp://HOST:8786 (needs zub_srm[dask] here and zub_srm[cli] on the workers, "
                       "which must see the same paths; each of their threads holds one file in memory)")
    many.set_defaults(run=run_batch)
    return parser


def options_of(args: argparse.Namespace, Q: float) -> Options:
    return Options(
        Q=Q,
        grey=args.grey,
        cast=args.cast,
        force=args.force,
        series=args.series,
        bits=args.bits,
        min_size=args.min_size,
        labels=getattr(args, "labels", False),
    )


def warn(warning: str) -> None:
    print(f"zub-srm: warning: {warning}", file=sys.stderr)


def run_segment(args: argparse.Namespace) -> int:
    options = options_of(args, args.Q)
    done = pipeline.segment_file(args.input, args.output, options, warn)
    settings = ", ".join([f"Q = {args.Q:g}", *options.settings()])
    print(
        f"{args.input}: {done.layout.describe()}, {settings}: {preview.grey_levels_text(done.image)} "
        f"in, {preview.regions_text(done.regions, done.layout)}; wrote {args.output}"
    )
    return 0


def run_preview(args: argparse.Namespace) -> int:
    options = options_of(args, args.Q[0])
    preview.picture_format(args.output)
    pipeline.check_output(args.input, args.output, args.force)
    image, layout, _ = pipeline.read_prepared(args.input, options, warn)
    shown, label = preview.first_image(image, layout)
    segmentations = [
        (Q, images.segment_array(shown, options_of(args, Q), args.input, means=False)[0]) for Q in args.Q
    ]
    title = ", ".join([args.input.name + label, *options.settings()])
    figure = preview.draw(shown, segmentations, title)
    preview.save(figure, args.output, args.force)
    print(f"{args.input}: wrote {args.output} (Q = {', '.join(f'{Q:g}' for Q in args.Q)})")
    return 0


def run_batch(args: argparse.Namespace) -> int:
    planned = batch.plan(args.inputs, args.out_dir, options_of(args, args.Q), args.skip_existing)
    jobs = planned.jobs
    if args.scheduler is not None:
        outcomes = batch.on_cluster(jobs, args.scheduler)
    else:
        workers = args.jobs or batch.default_worker_count(jobs)
        outcomes = batch.on_pool(jobs, workers, in_process=args.jobs == 1 or len(jobs) <= 1)
    failed = batch.run(jobs, outcomes)
    skipped = f", skipped {planned.skipped} whose output exists" if planned.skipped else ""
    print(f"segmented {len(jobs) - failed} of {len(jobs)} files into {args.out_dir}{skipped}")
    if failed:
        print(f"zub-srm: error: {failed} of {len(jobs)} files failed", file=sys.stderr)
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line `argv` (default: this process's); returns the exit status."""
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
