"""The stitch's numbering kept in a folder of the output, one file per chunk: written by the
task that makes a chunk's numbering, read by the task that labels the chunk, so that neither
the client nor the labels' graph holds more than a digest per chunk.

A chunk's file holds plain arrays (read back without unpickling anything); the digest the
writing task returned travels in the labels' graph, and a file that no longer matches it is
refused, never read as a numbering.
"""

from __future__ import annotations

import hashlib
import io
import os
import secrets
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Optional, Sequence, Tuple

import numpy as np

from .regular_files import read_regular_file
from .visibility import require_visible

# The folder of the chunks' numberings, in a partial output.
NUMBERING_FOLDER = "zub-srm-numbering"
NUMBERING_KEYS = ("offset", "labels", "numbers", "unowned", "region_count")


class DamagedNumbering(ValueError):
    """A chunk's kept numbering that is missing or not the one its run wrote."""


@dataclass(frozen=True)
class StoredNumbering:
    """A numbering kept in `folder`: per chunk in C order its file's digest and offset, and
    the stitched region count (which decides the labels' type)."""

    folder: str
    digests: Tuple[str, ...]
    offsets: Tuple[int, ...]
    region_count: int

    def __len__(self) -> int:
        return len(self.digests)

    def read_task(self, flat: int) -> Tuple[Any, ...]:
        """The task, nested in a chunk's labels task, that reads chunk `flat`'s numbering."""
        return (read_chunk_numbering, self.folder, flat, self.digests[flat])


def chunk_file(folder: Any, flat: int) -> Path:
    return Path(folder, f"{flat}.npz")


def write_chunk_numbering(folder: str, flat: int, numbering: Dict[str, Any]) -> Dict[str, Any]:
    """Writes chunk `flat`'s numbering (aside, then renamed into place); returns its record:
    ``chunk``, ``sha256``, ``offset`` and ``region_count``."""
    require_visible(folder, "output's partial folder")
    buffer = io.BytesIO()
    arrays: Dict[str, Any] = {key: np.asarray(numbering[key]) for key in NUMBERING_KEYS}
    np.savez(buffer, **arrays)
    data = buffer.getvalue()
    path = chunk_file(folder, flat)
    aside = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    with os.fdopen(os.open(aside, flags, 0o644), "wb") as written:
        written.write(data)
    os.replace(aside, path)
    return {
        "chunk": flat,
        "sha256": hashlib.sha256(data).hexdigest(),
        "offset": int(numbering["offset"]),
        "region_count": int(numbering["region_count"]),
    }


def stored_numbering(folder: str, records: Sequence[Dict[str, Any]]) -> StoredNumbering:
    """The numbering from its chunks' records, in C order."""
    if [record["chunk"] for record in records] != list(range(len(records))):
        raise ValueError("a stored numbering takes one record per chunk, in C order")
    counts = {record["region_count"] for record in records} or {0}
    if len(counts) != 1:
        raise ValueError("the chunks of one numbering hold one region count")
    return StoredNumbering(
        folder,
        tuple(record["sha256"] for record in records),
        tuple(record["offset"] for record in records),
        counts.pop(),
    )


def read_chunk_file(folder: Any, flat: int, digest: str) -> Optional[Dict[str, Any]]:
    """Chunk `flat`'s numbering where its file is a regular file (a link is not followed)
    matching `digest` and reads whole; else None."""
    data = read_regular_file(chunk_file(folder, flat))
    if data is None:
        return None
    if hashlib.sha256(data).hexdigest() != digest:
        return None
    try:
        with np.load(io.BytesIO(data), allow_pickle=False) as stored:
            entry = {key: stored[key] for key in NUMBERING_KEYS}
    except (OSError, EOFError, KeyError, ValueError, TypeError, zipfile.BadZipFile):
        return None
    entry["offset"] = int(entry["offset"])
    entry["region_count"] = int(entry["region_count"])
    return entry


def read_chunk_numbering(folder: str, flat: int, digest: str) -> Dict[str, Any]:
    """Chunk `flat`'s numbering, for its labels task; DamagedNumbering if its file is not the
    one its run wrote."""
    entry = read_chunk_file(folder, flat, digest)
    if entry is None:
        raise DamagedNumbering(
            f"{chunk_file(folder, flat)}: the numbering of chunk {flat} is missing or changed since it was "
            "written: run again"
        )
    return entry


def entry_holds_together(entry: Dict[str, Any], offset: int, end: Optional[int]) -> bool:
    """Whether one chunk's numbering is one the stitch could have made, its offset `offset`
    and the next chunk's `end` (None for the last): its listed labels distinct and positive,
    its unowned labels among them in increasing order, each listed label of its own numbered
    within the chunk's range and each unowned one within the range of this chunk or earlier
    ones (a region that an earlier one joined)."""
    if entry["offset"] != offset:
        return False
    labels, numbered, unowned = (np.asarray(entry[key]) for key in ("labels", "numbers", "unowned"))
    if any(array.ndim != 1 or array.dtype.kind not in "iu" for array in (labels, numbered, unowned)):
        return False
    labels, numbered, unowned = (array.astype(np.int64) for array in (labels, numbered, unowned))
    if len(numbered) != len(labels) or len(np.unique(labels)) != len(labels) or (labels < 1).any():
        return False
    if (np.diff(unowned) <= 0).any() or not np.isin(unowned, labels).all():
        return False
    is_unowned = np.isin(labels, unowned)
    own = offset + labels - np.searchsorted(unowned, labels, side="left")
    owned_numbers = numbered[~is_unowned]
    if not np.array_equal(owned_numbers, own[~is_unowned]) or (end is not None and (owned_numbers > end).any()):
        return False
    joined = numbered[is_unowned]  # numbered as an earlier region, of this chunk or before
    return not ((joined < 1).any() or (end is not None and (joined > end).any()))


def offsets_hold_together(offsets: Sequence[int]) -> bool:
    """Offsets from 0, never decreasing."""
    return len(offsets) > 0 and offsets[0] == 0 and all(high >= low for low, high in zip(offsets, offsets[1:]))


def numbering_holds_together(numbers: Sequence[Dict[str, Any]]) -> bool:
    """Whether a numbering (a list of the chunks' numberings) is one the stitch could have
    made: its offsets from 0, never decreasing, and each chunk's as ``entry_holds_together``."""
    offsets = [entry["offset"] for entry in numbers]
    if not offsets_hold_together(offsets):
        return False
    ends = offsets[1:] + [None]
    return all(entry_holds_together(entry, offset, end) for entry, offset, end in zip(numbers, offsets, ends))


def kept_chunks_hold_together(stored: StoredNumbering) -> bool:
    """Whether every chunk's file of a kept numbering is the one its run wrote and holds
    together; read one at a time (the client never holds more than one chunk's numbering)."""
    if not offsets_hold_together(stored.offsets):
        return False
    ends = list(stored.offsets[1:]) + [None]
    for flat, (digest, offset, end) in enumerate(zip(stored.digests, stored.offsets, ends)):
        entry = read_chunk_file(stored.folder, flat, digest)
        if entry is None or entry["region_count"] != stored.region_count:
            return False
        if not entry_holds_together(entry, offset, end):
            return False
    return True
