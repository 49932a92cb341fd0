"""Label images out to OME-Zarr.

``write_label_image(labels, output, ...)`` writes an OME-Zarr label image (the ``labels``
group convention with ``image-label`` metadata, multiscales with as many levels as the image,
nearest-neighbour downsampling by per-axis factors) in a partial folder of its own beside its
final place, then moves it there, so that an earlier complete output is never lost; a run
that stopped part way is resumed, what it kept checked first. One run at a time writes an
output (``output_lock``). Needs zarr 3 and ome-zarr (``pip install 'zub_srm[ome-zarr]'``).
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import secrets
import shutil
import stat
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .numbering_store import NUMBERING_FOLDER, StoredNumbering, kept_chunks_hold_together
from .numbering_store import numbering_holds_together as numbering_holds_together  # for the callers here before
from .output_lock import output_lock
from .visibility import require_visible
from .zarr_input import ImageSource

STATE_FILE = "zub-srm-state.json"
# The index of the stitch's numbering, whose chunks are kept in numbering_store.NUMBERING_FOLDER.
NUMBERING_FILE = "zub-srm-numbering.npz"
# One record for each level-0 chunk written completely: the size and digest of its file.
WRITTEN_FOLDER = "zub-srm-written"
INDEX_KEYS = ("count", "offsets", "digests", "region_count")
# The most of a state file or a chunk's record that is read: they hold a few lines.
RECORD_BYTES = 1 << 16


class IncompleteOutput(RuntimeError):
    """A label image that could not be made whole: said in one line, the output not replaced."""


@dataclass(frozen=True)
class LabelImage:
    """Where and how to write a label image: OUTPUT/labels/NAME, its axes, pyramid and pixel size."""

    output: Path
    name: str = "segmentation"
    axes: Tuple[str, ...] = ("z", "y", "x")
    level_factors: Tuple[Tuple[int, ...], ...] = ((1, 1, 1),)
    scale: Tuple[float, ...] = ()
    source_image: Optional[str] = None  # the image's path, for image-label's "source"

    @property
    def partial_prefix(self) -> str:
        """The start of the names of this output's partial folders, beside it."""
        return f".{self.output.name}.partial-"

    def level_path(self, root: Path, level: int) -> Path:
        return root / "labels" / self.name / str(level)


def label_image_for(
    source: ImageSource, output: Any, name: str = "segmentation", source_image: Optional[str] = None
) -> LabelImage:
    """The label image of `source`: its axes, as many levels as it has, its pixel size."""
    return LabelImage(Path(output).absolute(), name, source.axes, source.level_factors, source.scale, source_image)


def write_label_image(
    numbering: Callable[[str], Any],
    labels_from: Callable[[Any], Any],
    target: LabelImage,
    identity: str,
    run: Optional[Callable[[Sequence[Any]], Any]] = None,
    input_unchanged: Optional[Callable[[], bool]] = None,
) -> Path:
    """Writes the label image and moves it to `target.output`; returns that path.

    `numbering(folder)` gives what stitches the chunks (computing it is the first pass over
    all chunks; its tasks write each chunk's numbering into `folder`, and it computes to a
    ``numbering_store.StoredNumbering``) and `labels_from(numbering)` the lazy labels from it,
    whose tasks read their chunk's numbering from the folder. `identity` names the input
    (its state on disk included) and settings: a partial output of the same identity is
    resumed (its numbering and the level-0 chunks it holds are kept where they check against
    their records), one of another identity removed. `run` computes a list of Dask collections
    (default: dask.compute); the cluster helpers pass one that shows progress and bounds
    failures. `input_unchanged()`, asked before the output is moved into place, tells whether
    the input is still as it was when `identity` was taken; IncompleteOutput if not.

    Holds the output's lock throughout (OutputInUse if another run holds it); never writes
    through a symbolic link: a partial folder that is one is left alone, an output that is
    one is replaced as a link.
    """
    import dask

    run = run or (lambda collections: dask.compute(*collections))
    target = dataclasses.replace(target, output=Path(target.output).absolute())
    with output_lock(target.output):
        partial = _resumable_partial(target, identity) or _new_partial(target, identity)
        numbers = _kept_numbering(partial)
        labels = None if numbers is None else _labels_checked(labels_from, numbers)
        if labels is None:
            folder = partial / NUMBERING_FOLDER
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            numbers = _computed_one(run, numbering(str(folder)))
            _write_numbering(partial, numbers)
            labels = labels_from(numbers)
        level0 = _level_zero(partial, target, labels)
        pending = _unwritten_chunks(level0, labels)
        if pending:
            run(_store_chunks(labels, level0, pending))
        _check_all_written(level0, labels, target)
        _write_lower_levels(partial, target, labels.dtype, run)
        _write_metadata(partial, target)
        if input_unchanged is not None and not input_unchanged():
            raise IncompleteOutput(
                f"{target.output}: the input changed while it was segmented; the output was not replaced: run again"
            )
        return _move_into_place(partial, target.output)


def _computed_one(run: Callable[[Sequence[Any]], Any], collection: Any) -> Any:
    results = run([collection])
    return results[0] if results is not None else collection.compute()


# ---- the partial folder: made by this process, found again only if it is a real folder ----


def _resumable_partial(target: LabelImage, identity: str) -> Optional[Path]:
    """The partial folder of an earlier run of `identity`, if one is there whole; the others
    of this output are removed (the lock is held: no run is writing them). Symbolic links and
    folders of other users are left alone, never followed."""
    found = None
    with os.scandir(target.output.parent) as entries:
        candidates = [entry for entry in entries if entry.name.startswith(target.partial_prefix)]
    for entry in candidates:
        if entry.is_symlink() or not entry.is_dir(follow_symlinks=False):
            continue
        if hasattr(os, "getuid") and entry.stat(follow_symlinks=False).st_uid != os.getuid():
            continue
        path = Path(entry.path)
        if found is None and _read_state(path).get("identity") == identity and _holds_no_links(path):
            found = path
        else:
            shutil.rmtree(path, ignore_errors=True)
    return found


def _new_partial(target: LabelImage, identity: str) -> Path:
    """A partial folder of a name no one else has (mkdir fails on anything already there, a
    link included), with the usual permissions."""
    while True:
        path = target.output.with_name(f"{target.partial_prefix}{secrets.token_hex(8)}")
        try:
            path.mkdir()
        except FileExistsError:
            continue
        _write_state(path, {"identity": identity})
        return path


def _holds_no_links(folder: Path) -> bool:
    """Whether everything below `folder` is a real folder or a regular file."""
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            mode = os.lstat(os.path.join(root, name)).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode)):
                return False
    return True


def _read_regular_file(path: Path, most: int = -1) -> Optional[bytes]:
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


def _read_small_file(path: Path) -> Optional[bytes]:
    """The bytes of a state file or a record (a link is not followed), or None."""
    return _read_regular_file(path, RECORD_BYTES)


def _write_whole(path: Path, data: bytes) -> None:
    """Writes `path` aside and renames it into place: a reader sees it whole or not at all."""
    aside = path.with_name(f".{path.name}.{secrets.token_hex(4)}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    with os.fdopen(os.open(aside, flags, 0o644), "wb") as written:
        written.write(data)
    os.replace(aside, path)


def _read_state(partial: Path) -> dict:
    data = _read_small_file(partial / STATE_FILE)
    try:
        state = json.loads(data) if data is not None else {}
    except ValueError:
        return {}
    return state if isinstance(state, dict) else {}


def _write_state(partial: Path, state: dict) -> None:
    _write_whole(partial / STATE_FILE, json.dumps(state).encode())


# ---- the stitch's numbering, kept for a resumed run ----


def _write_numbering(partial: Path, numbers: StoredNumbering) -> None:
    """The index of the stitch's numbering (its chunks are in the numbering folder already), as
    plain arrays (read back without unpickling anything), its digest in the state file."""
    import io

    buffer = io.BytesIO()
    np.savez(
        buffer,
        count=np.int64(len(numbers)),
        offsets=np.asarray(numbers.offsets, np.int64),
        digests=np.asarray(numbers.digests, dtype="S64"),
        region_count=np.int64(numbers.region_count),
    )
    data = buffer.getvalue()
    _write_whole(partial / NUMBERING_FILE, data)
    _write_state(partial, {**_read_state(partial), "numbering": hashlib.sha256(data).hexdigest()})


def _kept_numbering(partial: Path) -> Optional[StoredNumbering]:
    """The numbering a stopped run kept, or None if there is none whose index reads whole and
    matches its digest, and whose every chunk matches the index and holds together."""
    expected = _read_state(partial).get("numbering")
    data = _read_regular_file(partial / NUMBERING_FILE)
    if data is None or not isinstance(expected, str) or hashlib.sha256(data).hexdigest() != expected:
        return None
    numbers = _read_numbering(data, partial / NUMBERING_FOLDER)
    return numbers if numbers is not None and kept_chunks_hold_together(numbers) else None


def _read_numbering(data: bytes, folder: Path) -> Optional[StoredNumbering]:
    """The numbering of an index's bytes, its chunks in `folder`; None if it does not read."""
    import io

    try:
        with np.load(io.BytesIO(data), allow_pickle=False) as stored:
            arrays = {key: stored[key] for key in INDEX_KEYS}
        count = int(arrays["count"])
        offsets, digests = arrays["offsets"], arrays["digests"]
        if offsets.shape != (count,) or digests.shape != (count,) or digests.dtype.kind != "S":
            return None
        return StoredNumbering(
            str(folder),
            tuple(digest.decode("ascii") for digest in digests),
            tuple(int(offset) for offset in offsets),
            int(arrays["region_count"]),
        )
    except (OSError, EOFError, KeyError, ValueError, TypeError, UnicodeDecodeError, zipfile.BadZipFile):
        return None


def _labels_checked(labels_from: Callable[[Any], Any], numbers: StoredNumbering) -> Optional[Any]:
    """The labels from a kept numbering, or None where it does not fit the plan (another
    chunk count)."""
    try:
        labels = labels_from(numbers)
    except (IndexError, KeyError, TypeError):
        return None
    return labels if int(np.prod(labels.numblocks)) == len(numbers) else None


# ---- level 0, chunk by chunk, each chunk's record written once it is whole ----


@dataclass(frozen=True)
class _Level:
    array: Any
    store_path: str
    written: str  # the folder of the chunks' records
    numbering: str  # the digest of the numbering the chunks are written with


def _level_zero(partial: Path, target: LabelImage, labels: Any) -> _Level:
    import zarr

    chunks = tuple(axis[0] for axis in labels.chunks)
    if any(len(set(axis[:-1])) > 1 or axis[-1] > axis[0] for axis in labels.chunks):
        raise ValueError("writing needs regular chunks (all of one size but the last of each axis): rechunk first")
    path = target.level_path(partial, 0)
    written = partial / WRITTEN_FOLDER
    root = zarr.open_group(str(partial), mode="a")
    del root  # the root group exists: the label arrays go below it
    array = None
    if path.exists():
        try:
            array = zarr.open_array(str(path), mode="r+")
        except Exception:  # a kept array whose metadata does not read: made again
            array = None
        if array is not None and (array.shape, array.chunks, array.dtype) != (labels.shape, chunks, labels.dtype):
            array = None
    if array is None:
        shutil.rmtree(path, ignore_errors=True)
        shutil.rmtree(written, ignore_errors=True)
        array = zarr.create_array(
            str(path),
            shape=labels.shape,
            chunks=chunks,
            dtype=labels.dtype,
            fill_value=0,
            dimension_names=list(target.axes),
        )
    written.mkdir(exist_ok=True)
    return _Level(array, str(path), str(written), str(_read_state(partial).get("numbering")))


def _chunk_file(store_path: str, index: Tuple[int, ...]) -> Path:
    return Path(store_path, "c", *map(str, index))


def _record_file(written: str, index: Tuple[int, ...]) -> Path:
    return Path(written, ".".join(map(str, index)))


def _chunk_record(chunk: Path) -> Optional[dict]:
    """The size and digest of a chunk's file (a link is not followed), or None."""
    data = _read_regular_file(chunk)
    return None if data is None else {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def _read_record(written: str, index: Tuple[int, ...]) -> Optional[dict]:
    data = _read_small_file(_record_file(written, index))
    try:
        record = json.loads(data) if data is not None else None
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


def _unwritten_chunks(level: _Level, labels: Any) -> List[Tuple[int, ...]]:
    """The chunk indices not yet on disk whole: a chunk is kept only where its file matches
    the record its task wrote once the file was complete, with the numbering kept now (a
    numbering computed again is written again, and so are its chunks)."""
    pending = []
    for index in np.ndindex(*labels.numblocks):
        record = _read_record(level.written, index)
        on_disk = _chunk_record(_chunk_file(level.store_path, index))
        if record is None or on_disk is None or record != {**on_disk, "numbering": level.numbering}:
            pending.append(index)
    return pending


def _check_all_written(level: _Level, labels: Any, target: LabelImage) -> None:
    """Every level-0 chunk has its record and a file of the recorded size, or IncompleteOutput."""
    missing = 0
    for index in np.ndindex(*labels.numblocks):
        record = _read_record(level.written, index)
        try:
            size = os.lstat(_chunk_file(level.store_path, index)).st_size
        except OSError:
            size = None
        missing += record is None or record.get("size") != size
    if missing:
        raise IncompleteOutput(
            f"{target.output}: {missing} of its chunks were not written whole; the output was not replaced: run again"
        )


def _store_chunks(labels: Any, level: _Level, indices: Sequence[Tuple[int, ...]]) -> List[Any]:
    """One Dask Delayed per chunk that writes it (each task opens the array itself), so that
    progress counts chunks."""
    import dask

    starts = [np.concatenate([[0], np.cumsum(axis)[:-1]]) for axis in labels.chunks]
    tasks = []
    blocks = labels.to_delayed()
    for index in indices:
        region = tuple(slice(int(starts[a][i]), int(starts[a][i] + labels.chunks[a][i])) for a, i in enumerate(index))
        tasks.append(dask.delayed(_store_chunk, pure=False)(blocks[index], level, index, region))
    return tasks


def _store_chunk(
    block: np.ndarray, level: _Level, index: Tuple[int, ...], region: Tuple[slice, ...]
) -> Tuple[slice, ...]:
    """Writes the chunk (zarr writes its file aside and renames it), then its record."""
    import zarr

    require_visible(level.written, "output's partial folder")
    zarr.open_array(level.store_path, mode="r+")[region] = block
    record = _chunk_record(_chunk_file(level.store_path, index))
    if record is not None:
        record["numbering"] = level.numbering
        _write_whole(_record_file(level.written, index), json.dumps(record).encode())
    return region


def _write_lower_levels(partial: Path, target: LabelImage, dtype: Any, run: Callable[[Sequence[Any]], Any]) -> None:
    import dask.array as da
    import zarr

    base = da.from_zarr(zarr.open_array(str(target.level_path(partial, 0)), mode="r"))
    stores = []
    for level, factors in enumerate(target.level_factors[1:], start=1):
        path = target.level_path(partial, level)
        shutil.rmtree(path, ignore_errors=True)
        # Nearest neighbour: every factor-th pixel, from the first.
        downsampled = base[tuple(slice(None, None, factor) for factor in factors)]
        chunks = tuple(min(max(axis), extent) for axis, extent in zip(base.chunks, downsampled.shape))
        downsampled = downsampled.rechunk(chunks)
        array = zarr.create_array(
            str(path),
            shape=downsampled.shape,
            chunks=chunks,
            dtype=dtype,
            fill_value=0,
            dimension_names=list(target.axes),
        )
        target_array: Any = array  # a zarr array, which da.store writes by regions
        stores.append(da.store(downsampled, target_array, lock=False, compute=False))
    if stores:
        run(stores)


def _write_metadata(partial: Path, target: LabelImage) -> None:
    import zarr
    from ome_zarr.writer import write_label_metadata, write_multiscales_metadata

    root = zarr.open_group(str(partial), mode="a")
    labels_group = root.require_group("labels")
    image_group = labels_group.require_group(target.name)
    scale = target.scale or (1.0,) * len(target.axes)
    datasets = [
        {
            "path": str(level),
            "coordinateTransformations": [{"type": "scale", "scale": [s * f for s, f in zip(scale, factors)]}],
        }
        for level, factors in enumerate(target.level_factors)
    ]
    axes = [{"name": name, "type": "space"} for name in target.axes]
    write_multiscales_metadata(image_group, datasets, axes=axes, name=target.name)
    attributes: Dict[str, Any] = dict(labels_group.attrs)
    if target.name not in attributes.get("ome", {}).get("labels", []):
        source = {"image": target.source_image} if target.source_image else {}
        write_label_metadata(labels_group, target.name, **({"source": source} if source else {}))


def _move_into_place(partial: Path, output: Path) -> Path:
    """The finished output replaces an earlier one only once it is complete: the earlier one
    (a link moved as a link) is moved into a folder of its own first and removed last."""
    (partial / STATE_FILE).unlink(missing_ok=True)
    (partial / NUMBERING_FILE).unlink(missing_ok=True)
    shutil.rmtree(partial / NUMBERING_FOLDER, ignore_errors=True)
    shutil.rmtree(partial / WRITTEN_FOLDER, ignore_errors=True)
    if not os.path.lexists(output):
        os.replace(partial, output)
        return output
    while True:
        previous = output.with_name(f".{output.name}.previous-{secrets.token_hex(8)}")
        try:
            previous.mkdir()
            break
        except FileExistsError:
            continue
    os.replace(output, previous / output.name)
    os.replace(partial, output)
    shutil.rmtree(previous, ignore_errors=True)
    return output
