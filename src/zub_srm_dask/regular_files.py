"""Reading the files a run wrote itself (its state, records and numbering) only where they are
regular files: a link put in their place is not followed, whatever it points at."""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import Optional

__all__ = ["read_regular_file"]


def read_regular_file(path: Path | str, most: int = -1) -> Optional[bytes]:
    """The bytes of a regular file, at most `most` (all by default), a link not followed; None
    for anything else."""
    try:
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    with os.fdopen(descriptor, "rb") as opened:
        if not stat.S_ISREG(os.fstat(opened.fileno()).st_mode):
            return None
        return opened.read(most)
