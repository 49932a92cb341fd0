"""A zarr store on the local file system that reads regular files only.

A FIFO, device, socket or folder in place of a chunk or of the metadata (or a link to one,
such as a link to /dev/zero) would block the read or never end it; ``RegularFileStore``
refuses it with ``NotRegularFile`` naming the file, and reads no more than the size the file
had when opened. Needs zarr 3.
"""

from __future__ import annotations

import asyncio
import errno
import os
import stat
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from zarr.abc.store import ByteRequest, OffsetByteRequest, RangeByteRequest, SuffixByteRequest
from zarr.core.buffer import Buffer, BufferPrototype, default_buffer_prototype
from zarr.storage import LocalStore

__all__ = ["NotRegularFile", "RegularFileStore", "read_regular"]

# Errors of opening a path that mean "no such key" to zarr: it then reads the fill value.
_ABSENT = (errno.ENOENT, errno.ENOTDIR)


class NotRegularFile(ValueError):
    """A file of a zarr store that is not a regular file."""


def read_regular(path: Path, byte_range: ByteRequest | None = None) -> bytes | None:
    """The bytes of the regular file at `path` (links followed), or of `byte_range` of it; None
    if there is no such file. Raises NotRegularFile for anything but a regular file, before
    opening it and again on what was opened (it may have been swapped in between)."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise NotRegularFile(f"{path}: not a regular file")
        # Non-blocking: a FIFO swapped in after the check opens at once, and is refused below.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        if error.errno in _ABSENT:
            return None
        raise
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise NotRegularFile(f"{path}: not a regular file")
        start, stop = _span(byte_range, info.st_size)
        parts = []
        while start < stop:
            part = os.pread(descriptor, stop - start, start)
            if not part:  # the file shrank since it was opened
                break
            parts.append(part)
            start += len(part)
        return b"".join(parts)
    finally:
        os.close(descriptor)


def _span(byte_range: ByteRequest | None, size: int) -> tuple[int, int]:
    """The bytes [start, stop) of a file of `size` bytes that `byte_range` asks for."""
    if byte_range is None:
        return 0, size
    if isinstance(byte_range, RangeByteRequest):
        return min(byte_range.start, size), min(byte_range.end, size)
    if isinstance(byte_range, OffsetByteRequest):
        return min(byte_range.offset, size), size
    if isinstance(byte_range, SuffixByteRequest):
        return max(0, size - byte_range.suffix), size
    raise TypeError(f"unexpected byte range {byte_range!r}")


class RegularFileStore(LocalStore):
    """zarr's LocalStore, reading through ``read_regular``."""

    def _read(self, key: str, prototype: BufferPrototype | None, byte_range: ByteRequest | None) -> Any:
        data = read_regular(self.root / key, byte_range)
        if data is None:
            return None
        return (prototype or default_buffer_prototype()).buffer.from_bytes(data)

    def get_sync(
        self, key: str, *, prototype: BufferPrototype | None = None, byte_range: ByteRequest | None = None
    ) -> Buffer | None:
        self._ensure_open_sync()
        return self._read(key, prototype, byte_range)

    async def get(
        self, key: str, prototype: BufferPrototype | None = None, byte_range: ByteRequest | None = None
    ) -> Buffer | None:
        if not self._is_open:
            await self._open()
        return await asyncio.to_thread(self._read, key, prototype, byte_range)

    async def get_partial_values(
        self, prototype: BufferPrototype, key_ranges: Iterable[tuple[str, ByteRequest | None]]
    ) -> list[Buffer | None]:
        return list(await asyncio.gather(*(self.get(key, prototype, byte_range) for key, byte_range in key_ranges)))
