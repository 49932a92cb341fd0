"""The state of a store on disk, for a run that resumes: a digest of every file's name, size
and modification time (in nanoseconds), so that a resumed run notices an input changed
since it stopped (and a finished one, an input changed while it ran)."""

from __future__ import annotations

import hashlib
import os
from typing import Any, Collection

__all__ = ["store_state"]


def store_state(path: Any, skip: Collection[str] = ()) -> str:
    """The digest of the files below the folder `path` (or of the file `path`): their names
    relative to it, sizes and modification times, but for the entries of `path` named in
    `skip` (such as the image's ``labels``, written meanwhile). Links to files count by what
    they point to; links to folders are not followed."""
    digest = hashlib.sha256()
    root = os.fspath(path)
    if not os.path.isdir(root):
        digest.update(_entry(".", root))
        return digest.hexdigest()
    for folder, subfolders, names in os.walk(root):
        if folder == root:
            subfolders[:] = [sub for sub in subfolders if sub not in skip]
            names = [name for name in names if name not in skip]
        subfolders.sort()
        for name in sorted(names + [sub for sub in subfolders if os.path.islink(os.path.join(folder, sub))]):
            full = os.path.join(folder, name)
            digest.update(_entry(os.path.relpath(full, root), full))
    return digest.hexdigest()


def _entry(name: str, path: str) -> bytes:
    try:
        status = os.stat(path)
        described = f"{status.st_size} {status.st_mtime_ns}"
    except OSError as error:
        described = f"unreadable {error.errno}"
    return f"{name}\0{described}\n".encode("utf-8", "surrogateescape")
