"""One writer at a time for an output: an exclusive lock on a file beside it, held for the
whole run, so that a second run writing the same output is refused at once instead of mixing
its chunks with the first's.

The lock is the operating system's (``flock``; ``msvcrt.locking`` on Windows): it ends with
the process that holds it, so that a run killed part way leaves nothing that refuses the
next. Within one process the lock is re-entrant for the thread that holds it.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

__all__ = ["OutputInUse", "lock_file", "output_lock"]

try:
    import fcntl
except ImportError:  # pragma: no cover - Windows
    fcntl = None  # type: ignore[assignment]
    import msvcrt

# Tries at taking the lock while its last holder removes the lock file.
_ATTEMPTS = 5
_held: dict[str, tuple[int, int]] = {}  # lock file -> (thread holding it, depth)
_registry = threading.Lock()


class OutputInUse(RuntimeError):
    """Another run is writing the same output: said in one line."""


def lock_file(output: Path) -> Path:
    return output.with_name(f".{output.name}.lock")


@contextmanager
def output_lock(output: Path) -> Iterator[None]:
    """Holds the exclusive lock on `output` while the context lasts; raises OutputInUse at
    once if another process (or thread) holds it."""
    path = lock_file(Path(output).absolute())
    key = str(path)
    thread = threading.get_ident()
    with _registry:
        holder, depth = _held.get(key, (None, 0))
        if holder is not None and holder != thread:
            raise _in_use(output, path)
        if holder == thread:
            _held[key] = (thread, depth + 1)
    if holder == thread:
        try:
            yield
        finally:
            with _registry:
                _held[key] = (thread, _held[key][1] - 1)
        return
    descriptor = _take(output, path)
    with _registry:
        _held[key] = (thread, 1)
    try:
        yield
    finally:
        with _registry:
            del _held[key]
        _release(descriptor, path)


def _in_use(output: Path, path: Path) -> OutputInUse:
    return OutputInUse(f"{output}: another run is writing it (it holds {path.name}): wait for that run to end")


def _take(output: Path, path: Path) -> int:
    flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    for _ in range(_ATTEMPTS):
        try:
            descriptor = os.open(path, flags, 0o600)
        except OSError as error:
            if os.path.islink(path):
                raise OutputInUse(f"{path}: the output's lock file is a symbolic link: remove it") from None
            raise OutputInUse(f"{path}: cannot open the output's lock file ({error.strerror})") from None
        try:
            _lock(descriptor)
        except OSError:
            os.close(descriptor)
            raise _in_use(output, path) from None
        # Its last holder may have removed the file between our open and our lock: the lock
        # counts only on the file that is still there.
        try:
            current = os.path.samestat(os.fstat(descriptor), os.lstat(path))
        except FileNotFoundError:
            current = False
        if current:
            return descriptor
        os.close(descriptor)
    raise _in_use(output, path)


def _lock(descriptor: int) -> None:
    if fcntl is not None:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    else:  # pragma: no cover - Windows
        msvcrt.locking(descriptor, msvcrt.LK_NBLCK, 1)


def _release(descriptor: int, path: Path) -> None:
    # Removed while still held, so that no one takes a lock on a file about to go; Windows
    # cannot remove an open file, and keeps it.
    if fcntl is not None:
        try:
            path.unlink()
        except OSError:
            pass
    os.close(descriptor)
