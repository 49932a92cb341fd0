"""Input files: which format a file holds, its header before decoding, then its pixels."""

from __future__ import annotations

import logging
import stat
import threading
import warnings
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import BinaryIO

import numpy as np

from zub_srm_cli import npy, pillow_formats, tiff
from zub_srm_cli.vocabulary import InputError, Opened, WorkError, first_line

# A file's format, by its first bytes: the suffix of an input is not trusted.
SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", "PNG"),
    (b"\xff\xd8\xff", "JPEG"),
    (b"II*\x00", "TIFF"),
    (b"MM\x00*", "TIFF"),
    (b"II+\x00", "TIFF"),  # BigTIFF
    (b"MM\x00+", "TIFF"),
    (b"P5", "PGM"),
    (b"P2", "PGM"),
    (npy.SIGNATURE, "NPY"),
)
NOT_AN_IMAGE = "not an image zub-srm reads (it reads PNG, JPEG, PGM, TIFF and NPY files)"
READERS = {"TIFF": tiff.open_tiff, "NPY": npy.open_npy}  # and Pillow's formats


class _NotWhileReading(logging.Filter):
    """Drops what the readers log about a file this thread is reading (tifffile's notes on a
    damaged file): what matters reaches the user as the file's one error line, if any."""

    reading = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        return not getattr(self.reading, "active", False)


_QUIET = _NotWhileReading()
logging.getLogger("tifffile").addFilter(_QUIET)


def check_input(path: Path) -> None:
    """Refuses, before any work, an input that is missing or not a file."""
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except OSError as error:
        raise InputError(f"{path}: cannot read ({error.strerror or error})") from None
    if stat.S_ISDIR(mode):
        raise InputError(f"{path}: is a folder, not an image file")
    if not stat.S_ISREG(mode):
        raise InputError(f"{path}: not a regular file")


def sniff(file: BinaryIO) -> str | None:
    start = file.read(8)
    file.seek(0)
    return next((name for signature, name in SIGNATURES if start.startswith(signature)), None)


@contextmanager
def open_image(path: Path, series: int | None) -> Iterator[Opened]:
    """Opens an input file and reads its header; decodes nothing until `load()` is called."""
    check_input(path)
    try:
        file = open(path, "rb")
    except OSError as error:
        raise InputError(f"{path}: cannot read ({error.strerror or error})") from None
    with file, ExitStack() as stack:
        name = sniff(file)
        if name is None:
            raise InputError(f"{path}: {NOT_AN_IMAGE}")
        if series not in (None, 0) and name != "TIFF":
            raise InputError(f"{path}: has no series {series}; a {name} file holds one image")
        reader = READERS.get(name, pillow_formats.open_picture)
        with _told_as_unreadable(path, name):
            opened = stack.enter_context(reader(file, path, name, series))
        decode = opened.load

        def load() -> np.ndarray:
            with _told_as_unreadable(path, name):
                return decode()

        yield Opened(opened.header, load, opened.tiff)


@contextmanager
def _told_as_unreadable(path: Path, name: str) -> Iterator[None]:
    try:
        with _quiet():
            yield
    except InputError:
        raise
    except MemoryError:
        raise WorkError(f"{path}: not enough memory to decode this {name} file") from None
    except Exception as error:
        raise InputError(f"{path}: cannot read this {name} file ({first_line(error)})") from None


@contextmanager
def _quiet() -> Iterator[None]:
    """Keeps the readers' own warnings and log lines off standard error."""
    _QUIET.reading.active = True
    try:
        if threading.current_thread() is threading.main_thread():  # the filters are the process's
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                yield
        else:
            yield
    finally:
        _QUIET.reading.active = False
