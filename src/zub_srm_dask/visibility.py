"""Paths every worker must see: a run on a cluster reads its input and writes its output by
path, on whichever machine and in whichever folder each worker runs.

A zarr chunk file that is not there reads as the array's fill value: legitimately, for a
chunk never written, but also, silently, on a worker that cannot see the store at all. Each
read of a chunk therefore first checks that the array's own metadata file is visible from
the process doing the read; one that is not fails the run instead of reading fill values.
"""

from __future__ import annotations

import os
import socket
from pathlib import Path
from typing import Any

__all__ = [
    "ARRAY_METADATA",
    "CheckedReads",
    "NotVisibleOnWorker",
    "absolute",
    "from_zarr",
    "metadata_file",
    "require_visible",
]

# The metadata file of a zarr array, by zarr format.
ARRAY_METADATA = {2: ".zarray", 3: "zarr.json"}


class NotVisibleOnWorker(RuntimeError):
    """A worker cannot see a path that the run reads or writes: said in one line. Not an
    OSError, so that it is not taken for a lost connection."""


def absolute(path: Any) -> Any:
    """`path` made absolute against this process's folder (a URL such as s3://… is kept): the
    workers resolve it wherever they run."""
    text = os.fspath(path) if isinstance(path, os.PathLike) else path
    if isinstance(text, str) and "://" in text:
        return text
    return Path(path).absolute()


def require_visible(path: str, what: str) -> None:
    """Raises NotVisibleOnWorker unless `path` exists as seen from this process."""
    if not os.path.exists(path):
        raise NotVisibleOnWorker(
            f"{path}: the Dask worker on {socket.gethostname()} (process {os.getpid()}) cannot see "
            f"the {what}: every worker must reach it at the same path"
        )


def metadata_file(array: Any) -> str | None:
    """The path of a zarr array's metadata file on the local file system, or None for a store
    that is not a folder (in memory, remote)."""
    root = getattr(array.store, "root", None)
    name = ARRAY_METADATA.get(getattr(array.metadata, "zarr_format", 0))
    if root is None or name is None:
        return None
    return str(Path(root, *[part for part in array.path.split("/") if part], name))


class CheckedReads:
    """A zarr array whose every read first checks that its metadata file is visible, in the
    process that reads. Pickled to the workers as the array is."""

    def __init__(self, array: Any) -> None:
        self.array = array
        self.metadata = metadata_file(array)
        self.shape = array.shape
        self.dtype = array.dtype
        self.ndim = array.ndim
        self.chunks = array.chunks

    def __getitem__(self, index: Any) -> Any:
        if self.metadata is not None:
            require_visible(self.metadata, "input")
        return self.array[index]


def from_zarr(array: Any) -> Any:
    """The zarr array as a Dask array in its own chunks, each chunk's read checked."""
    import dask.array as da
    from dask.base import tokenize

    return da.from_array(
        CheckedReads(array),
        chunks=array.chunks,
        name=f"from-zarr-{tokenize(array, array.chunks)}",
        asarray=True,
        fancy=False,
    )
