"""The folders that carry a whole-image run's files between the viewer's process and the child.

A folder is made in ``/dev/shm`` where it exists (the system's temporary folder otherwise), named
``zub_srm_napari_<pid>_…``, and removed when its run ends. Its maker holds an exclusive `flock` on
the folder for as long as it lives, and only then writes the file ``OWNED_MARKER`` into it: the
kernel drops the lock when the process ends, however it ends (SIGTERM, SIGKILL). Each new folder
first removes the folders of this user that carry the marker and whose lock it can take: their
makers are provably gone. A folder without the marker is left alone (it may be one being made
now, or one made by a version that took no lock).
"""

from __future__ import annotations

import os
import shutil
import tempfile
import threading
from pathlib import Path
from types import ModuleType

fcntl: ModuleType | None
try:
    import fcntl
except ImportError:  # Windows: no flock, and no /dev/shm to fill
    fcntl = None

PREFIX = "zub_srm_napari_"
OWNED_MARKER = "owner-holds-the-lock"


def shared_folder() -> str:
    """Where run folders go: ``/dev/shm`` (memory) where it is writable, else the temporary folder."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return tempfile.gettempdir()


def _locked(path: str) -> int | None:
    """An open descriptor of the folder holding its exclusive lock, or None if another holds it."""
    assert fcntl is not None  # callers lock only where flock exists
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def remove_leftovers(parent: str) -> list[str]:
    """Removes the run folders in `parent` whose makers have died; returns their paths."""
    if fcntl is None:
        return []
    removed = []
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return []
    for entry in entries:
        try:
            if not (entry.name.startswith(PREFIX) and entry.is_dir(follow_symlinks=False)):
                continue
            if entry.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
            if not os.path.isfile(os.path.join(entry.path, OWNED_MARKER)):
                continue
            descriptor = _locked(entry.path)
        except OSError:  # removed meanwhile, or not ours to read
            continue
        if descriptor is None:
            continue  # its maker lives
        try:
            shutil.rmtree(entry.path, ignore_errors=True)
            removed.append(entry.path)
        finally:
            os.close(descriptor)
    return removed


class RunFolder:
    """A folder of this process's own for one run, locked while it exists.

    Examples
    --------
    >>> folder = RunFolder()  # doctest: +SKIP
    >>> (folder.path / "image.npy").write_bytes(b"...")  # doctest: +SKIP
    >>> folder.remove()  # doctest: +SKIP
    """

    def __init__(self):
        parent = shared_folder()
        remove_leftovers(parent)
        self.path = Path(tempfile.mkdtemp(prefix=f"{PREFIX}{os.getpid()}_", dir=parent))
        self._lock: int | None = None
        self._removal = threading.Lock()  # the run's thread and the exit handler may both remove it
        if fcntl is not None:
            self._lock = _locked(str(self.path))
            (self.path / OWNED_MARKER).touch()

    def remove(self) -> None:
        """Removes the folder and its files, then lets its lock go; a second call does nothing."""
        with self._removal:
            shutil.rmtree(self.path, ignore_errors=True)
            if self._lock is not None:
                os.close(self._lock)
                self._lock = None
