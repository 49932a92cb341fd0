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

from zub_srm_cli.vocabulary import Header, InputError, Opened

SIGNATURE = np.lib.format.MAGIC_PREFIX
AXES = {2: "YX", 3: "ZYX"}
HEADER_READERS = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}


@contextmanager
def open_npy(file: BinaryIO, path: Path, name: str, series: int | None) -> Iterator[Opened]:
    """Reads the array's header; refuses arrays of Python objects or records and shapes other
    than 2-D and 3-D, and, before reading any pixel, a file shorter than its header says."""
    version = np.lib.format.read_magic(file)
    read_header = HEADER_READERS.get(version)
    if read_header is None:  # 3.0 is written only for records with field names beyond Latin-1
        raise InputError(f"{path}: NPY format {version[0]}.{version[1]}, of records, which zub-srm cannot segment")
    shape, fortran_order, dtype = read_header(file)
    if dtype.hasobject:
        raise InputError(f"{path}: NPY file of Python objects, which zub-srm never loads (it reads arrays of numbers)")
    if dtype.names is not None or dtype.subdtype is not None:
        raise InputError(f"{path}: NPY file of records ({dtype}); zub-srm segments arrays of numbers")
    if len(shape) not in AXES:
        raise InputError(
            f"{path}: {len(shape)}-D NPY array of shape {shape}; zub-srm segments 2-D images (Y, X) "
            "and 3-D stacks (Z, Y, X)"
        )
    if min(shape) < 0:
        raise InputError(f"{path}: cannot read this NPY file (its shape {shape} has a negative size)")
    header = Header(tuple(shape), dtype, AXES[len(shape)])
    start = file.tell()

    def load() -> np.ndarray:
        stored = math.prod(shape) * dtype.itemsize
        held = os.fstat(file.fileno()).st_size - start
        if held < stored:
            raise InputError(
                f"{path}: cannot read this NPY file (it holds {held} of the {stored} bytes its header says)"
            )
        file.seek(0)
        return np.lib.format.read_array(file, allow_pickle=False)

    yield Opened(header, load)


def write_npy(file: BinaryIO, image: np.ndarray) -> None:
    np.lib.format.write_array(file, image, allow_pickle=False)
