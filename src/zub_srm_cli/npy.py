"""NumPy's .npy files: a 2-D image (Y, X) or a 3-D stack (Z, Y, X) of numbers, read without ever
unpickling anything, and results written back in the same format."""

from __future__ import annotations

import math
import os
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

import numpy as np

from zub_srm import MAX_PIXELS
from zub_srm_cli.vocabulary import Header, InputError, Opened

SIGNATURE = np.lib.format.MAGIC_PREFIX
AXES = {2: "YX", 3: "ZYX"}
HEADER_READERS = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
RECORDS_VERSION = (3, 0)  # written only for records with field names beyond Latin-1
# Sizes up to this many digits are printed whole; larger ones, crafted or damaged, by their digits.
SHOWN_DIGITS = 20


@contextmanager
def open_npy(file: BinaryIO, path: Path, name: str, series: int | None) -> Iterator[Opened]:
    """Reads the array's header; refuses arrays of Python objects or records, shapes other than
    2-D and 3-D or with a side beyond any image, and a file shorter than its header says, before
    reading any pixel. Messages never echo the header: it may be crafted."""
    version = np.lib.format.read_magic(file)
    read_header = HEADER_READERS.get(version)
    if version == RECORDS_VERSION:
        raise InputError(f"{path}: NPY format 3.0, of records, which zub-srm cannot segment")
    if read_header is None:
        raise InputError(
            f"{path}: NPY format {version[0]}.{version[1]}, which zub-srm cannot read (it reads 1.0 and 2.0)"
        )
    try:
        shape, fortran_order, dtype = read_header(file)
    except ValueError:  # NumPy's message quotes the header, or the parser's node objects
        raise InputError(
            f"{path}: cannot read this NPY file (its header is not a dictionary of a dtype, an order and a shape)"
        ) from None
    if dtype.hasobject:
        raise InputError(f"{path}: NPY file of Python objects, which zub-srm never loads (it reads arrays of numbers)")
    if dtype.names is not None or dtype.subdtype is not None:
        raise InputError(f"{path}: NPY file of records ({dtype}); zub-srm segments arrays of numbers")
    if len(shape) not in AXES:
        raise InputError(
            f"{path}: {len(shape)}-D NPY array of shape {shape_text(shape)}; zub-srm segments 2-D images (Y, X) "
            "and 3-D stacks (Z, Y, X)"
        )
    if min(shape) < 0:
        raise InputError(f"{path}: cannot read this NPY file (its shape {shape_text(shape)} has a negative size)")
    if max(shape) > MAX_PIXELS:
        raise InputError(
            f"{path}: {len(shape)}-D NPY array of shape {shape_text(shape)}; zub-srm segments at most "
            f"{MAX_PIXELS} pixels"
        )
    start = file.tell()
    pixels = math.prod(shape)
    if pixels <= MAX_PIXELS:  # beyond, the header's size is refused as too large, not as damaged
        check_size(file, start, pixels * dtype.itemsize, path)
    header = Header(tuple(shape), dtype, AXES[len(shape)])

    def load() -> np.ndarray:
        check_size(file, start, pixels * dtype.itemsize, path)
        file.seek(0)
        return np.lib.format.read_array(file, allow_pickle=False)

    yield Opened(header, load)


def check_size(file: BinaryIO, start: int, stored: int, path: Path) -> None:
    """Refuses a file that holds fewer bytes after its header than the header says: a damaged
    file, whatever memory its header would take."""
    held = os.fstat(file.fileno()).st_size - start
    if held < stored:
        raise InputError(f"{path}: cannot read this NPY file (it holds {held} of the {stored} bytes its header says)")


def count_text(count: int) -> str:
    """A count as digits, or by its number of digits when it has more than SHOWN_DIGITS."""
    if count < 10**SHOWN_DIGITS:
        return str(count)
    exponent = int((count.bit_length() - 1) * math.log10(2))  # str() refuses counts of over 4300 digits
    if count >= 10 ** (exponent + 1):
        exponent += 1
    return f"a {exponent + 1}-digit number"


def shape_text(shape: tuple[int, ...]) -> str:
    """A shape as Python prints it, each size as count_text() writes it."""
    sizes = [("-" + count_text(-size)) if size < 0 else count_text(size) for size in shape]
    return "(" + ", ".join(sizes) + ("," if len(sizes) == 1 else "") + ")"


def write_npy(file: BinaryIO, image: np.ndarray) -> None:
    np.lib.format.write_array(file, image, allow_pickle=False)
