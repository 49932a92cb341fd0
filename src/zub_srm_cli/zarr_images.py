"""Zarr and OME-Zarr images, segmented chunk by chunk on Dask into an OME-Zarr label image:
``zub-srm segment IMAGE.zarr`` adds it to the image (IMAGE.zarr/labels/NAME), ``zub-srm segment
IMAGE.zarr -o OUTPUT.zarr`` writes an OME-Zarr image of its own (a copy of the image and its
labels). The work is zub_srm_dask's; this module checks the command's arguments and turns what
fails into the command's one-line errors."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from zub_srm_cli import checking, masks, writing
from zub_srm_cli.vocabulary import AUTO_Q, InputError, Options, WorkError, first_line, require
from zub_srm_common.dask_bounds import WORKER_WAIT

SUFFIX = ".zarr"
# Files that mark a folder as a zarr store (version 3, then version 2).
MARKERS = ("zarr.json", ".zgroup", ".zarray")
# zarr 3, which the zarr path reads and writes with, needs Python 3.11 or newer.
ZARR_PYTHON = (3, 11)
RUNNING_PYTHON = sys.version_info[:2]


def python_refusal(running: tuple[int, ...] | None = None) -> str | None:
    """Why the zarr path cannot run on Python `running` (default: this one); None if it can."""
    running = RUNNING_PYTHON if running is None else running
    if tuple(running[:2]) >= ZARR_PYTHON:
        return None
    wanted, here = ".".join(map(str, ZARR_PYTHON)), ".".join(map(str, running[:2]))
    return (
        f"zarr images need Python {wanted} or newer (zarr 3 does), and this is Python {here}: "
        "image files segment here; for zarr, use a newer Python"
    )


def is_zarr(path: Path) -> bool:
    """Whether `path` names a zarr store: by its suffix, or a folder with zarr's metadata."""
    if path.suffix.lower() == SUFFIX:
        return True
    return path.is_dir() and any((path / marker).is_file() for marker in MARKERS)


@dataclass(frozen=True)
class Engine:
    """Where the chunks run: the Dask scheduler at `scheduler`, or else a LocalCluster of at
    most `workers` single-threaded workers (default: as many as the cores and the memory
    allow), in chunks of `chunks` (default: the image's own)."""

    chunks: tuple[int, ...] | None = None
    scheduler: str | None = None
    workers: int | None = None
    worker_wait: float | None = None


def segment_zarr(source: Path, target: Path | None, options: Options, engine: Engine, name: str | None = None) -> str:
    """Segments the zarr image `source` into the OME-Zarr label image NAME, in the image
    (`target` None) or in the OME-Zarr image `target` of its own; returns the line that tells
    it."""
    planned = check(source, target, options, engine, name)
    from zub_srm_dask import cluster, file_store, files, output_lock

    where = files.Where(
        scheduler=engine.scheduler,
        workers=engine.workers,
        progress=sys.stderr.isatty(),
        worker_wait=engine.worker_wait or WORKER_WAIT,
    )
    try:
        planned.run(where)
    except output_lock.OutputInUse as error:
        raise InputError(first_line(error)) from None
    except cluster.ClusterError as error:
        raise WorkError(_told(source, error)) from None
    except file_store.NotRegularFile as error:  # a chunk swapped for a FIFO, a device, …
        raise InputError(first_line(error)) from None
    except MemoryError:
        raise WorkError(f"{source}: not enough memory to segment a chunk: use smaller --chunks") from None
    except (OSError, ValueError, RuntimeError) as error:
        raise WorkError(f"{source}: cannot segment ({_told(source, error, prefix=False)})") from None
    import zarr

    array = planned.segmentation.array
    shape = "×".join(map(str, array.shape))
    # The writer takes the narrowest label type that holds the regions found.
    written = zarr.open_array(str(planned.target.written_level(0)), mode="r").dtype
    told = f"OME-Zarr labels {planned.target.name}, {shape} {written}, {array.npartitions} chunks"
    if options.Q == AUTO_Q:  # the Q chosen, as a file's line tells it
        told += f", Q = auto ({planned.segmentation.options.Q:.4g})"
    written_to = source / "labels" / planned.target.name if planned.target.in_image else target
    return f"{source}: wrote {written_to} ({told})"


def check(source: Path, target: Path | None, options: Options, engine: Engine, name: str | None = None) -> Any:
    """Every check before any work, in the order a user fixes them; returns the planned
    segmentation (zub_srm_dask.files.FileSegmentation)."""
    not_for_zarr = [
        flag for flag, given in (("--cast", options.cast), ("--series", options.series)) if given not in (None, False)
    ]
    if not_for_zarr:
        verb = "applies" if len(not_for_zarr) == 1 else "apply"
        raise InputError(f"{source}: {' and '.join(not_for_zarr)} {verb} to image files, not to zarr images")
    if engine.worker_wait is not None and engine.scheduler is None:
        raise InputError("--wait-for-workers applies to a Dask cluster: add --scheduler ADDRESS")
    if target is not None and target.suffix.lower() != SUFFIX:
        raise InputError(f"{target}: a zarr image is segmented into an OME-Zarr label image: name it ….zarr")
    if not source.exists():
        raise InputError(f"{source}: no such file or folder")
    if target is not None and checking.is_same_file(source, target):
        target = None  # the labels into the image itself
    if target is not None and target.absolute().is_relative_to(source.absolute()):
        raise InputError(f"{target}: is in the input {source}; choose another output, or none to add the labels to it")
    refusal = python_refusal()
    if refusal is not None:
        raise InputError(refusal)
    for module in ("dask.distributed", "zarr", "ome_zarr"):
        require(module, "ome-zarr")
    from zub_srm_dask import files, label_metadata

    name = label_metadata.DEFAULT_LABELS_NAME if name is None else name
    try:
        label_metadata.check_label_name(name)
    except ValueError as error:
        raise InputError(f"--labels-name {first_line(error)}") from None
    if target is None:
        written = source / label_metadata.LABELS_GROUP / name
        folder = written.parent if written.parent.is_dir() else source
    else:
        written, folder = target, target.parent
        if not target.parent.is_dir():
            raise InputError(f"{target.parent}: no such folder")
    if os.path.lexists(written) and not options.force:
        raise InputError(writing.already_exists(written))
    checking.check_folder_writable(folder)

    keywords: dict[str, Any] = {"Q": options.Q, "levels": options.levels}
    # -Q auto comes with its own min_size unless --min-size asks for another, as for a file.
    if options.Q != AUTO_Q or options.min_size != 1:
        keywords["min_size"] = options.min_size
    if options.data_range is not None:
        keywords["data_range"] = options.data_range
    if options.order_sigma > 0:
        keywords["order_sigma"] = options.order_sigma
    if options.mask is not None:
        keywords["mask"] = _mask_array(options.mask)
    try:
        return files.plan_file(
            source,
            target,
            chunks=engine.chunks,
            name=name,
            channel_axis=options.channel_axis,
            grey=options.grey,
            **keywords,
        )
    except (ValueError, TypeError, OSError, LookupError) as error:
        raise InputError(_told(source, error)) from None


def _mask_array(path: Path) -> Any:
    """--mask for a zarr image: a zarr array or OME-Zarr image (level 0, read chunk by chunk) or
    an image file (read whole); its shape is checked against the image's by the segmentation."""
    if not is_zarr(path):
        return masks.load_mask_file(path)
    if not path.exists():
        raise InputError(f"{path}: no such file or folder")
    from zub_srm_dask import zarr_input

    try:
        return zarr_input.read_image(path.absolute(), colour=False).array
    except (ValueError, TypeError, OSError) as error:
        raise InputError(f"{path}: cannot be read as a mask ({first_line(error)})") from None


def _told(source: Path, error: BaseException, prefix: bool = True) -> str:
    """The error's first line, about `source` once, as the command named it (zub_srm_dask names
    the path itself, made absolute)."""
    text = first_line(error)
    for named in (f"{source}: ", f"{source.absolute()}: "):
        if text.startswith(named):
            text = text[len(named) :]
            break
    else:
        if any(text.startswith(f"{root}{os.sep}") for root in (source, source.absolute())):
            return text  # about a file of the input, such as a chunk, which it names
    return f"{source}: {text}" if prefix else text


def incompatible_output(source: Path, target: Path) -> str | None:
    """Why an image file cannot be segmented into `target`, a zarr store; None if it can."""
    if target.suffix.lower() == SUFFIX and not is_zarr(source):
        return f"{target}: zarr label images are written for zarr input; {source} is an image file"
    return None
