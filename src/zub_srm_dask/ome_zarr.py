"""Label images out to OME-Zarr.

``write_label_image(numbering, labels_from, target, ...)`` writes an OME-Zarr label image
(``image-label`` metadata, levels that match the image's, ``label_metadata``) either into
the image itself, as IMAGE/labels/NAME listed in IMAGE/labels, or as OUTPUT, an OME-Zarr
image of its own: a copy of the image with the label image in its ``labels`` group. It is
written in a partial folder of its own beside its final place, then moved there, so that an
earlier complete output is never lost; the image's list of labels is updated only once the
label image is in place. A run that stopped part way is resumed, what it kept checked first.
One run at a time writes an output (``output_lock``). Needs zarr 3 and ome-zarr
(``pip install 'zub_srm[ome-zarr]'``, Python 3.11 or newer).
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

from . import label_metadata
from .file_store import NotRegularFile
from .label_metadata import DEFAULT_LABELS_NAME, LABELS_GROUP, LabelLevel
from .numbering_store import NUMBERING_FOLDER, StoredNumbering, kept_chunks_hold_together
from .numbering_store import numbering_holds_together as numbering_holds_together  # for the callers here before
from .output_lock import output_lock
from .regular_files import read_regular_file
from .visibility import require_visible
from .zarr_input import SPATIAL_AXES, ImageSource, ImageStore, ZarrFormat

__all__ = [
    "NUMBERING_FILE",
    "RECORD_BYTES",
    "STATE_FILE",
    "WRITTEN_FOLDER",
    "IncompleteOutput",
    "LabelImage",
    "label_image_for",
    "numbering_holds_together",
    "write_label_image",
]

STATE_FILE = "zub-srm-state.json"
# The index of the stitch's numbering, whose chunks are kept in numbering_store.NUMBERING_FOLDER.
NUMBERING_FILE = "zub-srm-numbering.npz"
# One record for each level-0 chunk written completely: the size and digest of its file.
WRITTEN_FOLDER = "zub-srm-written"
INDEX_KEYS = ("count", "offsets", "digests", "region_count")
# The most of a state file or a chunk's record that is read: they hold a few lines.
RECORD_BYTES = 1 << 16


# Every chunk of a level is stored, all-zero ones too (a chunk wholly outside a mask): a chunk's
# file and its record are what tell a complete label image and what a resumed run keeps.
STORE_EMPTY: Any = {"write_empty_chunks": True}  # zarr's ArrayConfigParams


class IncompleteOutput(RuntimeError):
    """A label image that could not be made whole: said in one line, the output not replaced."""


@dataclass(frozen=True)
class LabelImage:
    """Where and how to write a label image.

    `output` is what is moved into place: IMAGE/labels/NAME where `in_image`, else OUTPUT,
    an OME-Zarr image of its own holding a copy of `image` (if given) and OUTPUT/labels/NAME.
    With `image`, the label image takes its axes, levels and format; without, it has the
    spatial `axes`, levels downsampled by `level_factors` and the pixel size `scale`.
    """

    output: Path
    name: str = DEFAULT_LABELS_NAME
    axes: Tuple[str, ...] = SPATIAL_AXES
    level_factors: Tuple[Tuple[int, ...], ...] = ((1, 1, 1),)
    scale: Tuple[float, ...] = ()
    image: Optional[ImageStore] = None
    in_image: bool = False
    # More attributes of the label image's group, as (key, JSON value): the segmentation's settings.
    attributes: Tuple[Tuple[str, Any], ...] = ()

    @property
    def partial_prefix(self) -> str:
        """The start of the names of this output's partial folders, beside it."""
        return f".{self.output.name}.partial-"

    @property
    def zarr_format(self) -> ZarrFormat:
        return self.image.zarr_format if self.image is not None else 3

    @property
    def all_axes(self) -> Tuple[str, ...]:
        """The label image's axes: the image's, size-1 time and channel axes included."""
        return self.image.axis_names if self.image is not None else tuple(self.axes)

    def axes_metadata(self) -> Tuple[Dict[str, Any], ...]:
        if self.image is not None:
            return tuple(dict(axis) for axis in self.image.axes)
        return tuple({"name": name, "type": "space"} for name in self.axes)

    def levels(self, shape: Sequence[int]) -> Tuple[LabelLevel, ...]:
        """The label image's levels, level 0 of `shape`."""
        if self.image is not None:
            return label_metadata.levels_of_image(self.image)
        return label_metadata.levels_of_factors(shape, self.level_factors, self.scale)

    def labels_parent(self, root: Path) -> Path:
        """The group that holds the label image in the partial folder `root`."""
        return root if self.in_image else root / LABELS_GROUP

    def level_path(self, root: Path, level: int) -> Path:
        """A level's folder in the partial folder `root`."""
        return self.labels_parent(root) / self.name / str(level)

    def written_level(self, level: int) -> Path:
        """A level's folder once the label image is in place."""
        group = self.output if self.in_image else self.output / LABELS_GROUP / self.name
        return group / str(level)


def label_image_for(source: ImageSource, output: Any = None, name: str = DEFAULT_LABELS_NAME) -> LabelImage:
    """The label image of `source`, with its axes, levels and format: into the image
    (IMAGE/labels/NAME) where `output` is None, else the OME-Zarr image `output` of its own,
    which holds a copy of the image (ValueError for a plain zarr array without `output`:
    an array holds no labels)."""
    label_metadata.check_label_name(name)
    store = source.store
    if output is None:
        if store is None or not store.is_ome:
            raise ValueError(
                f"{store.path if store else 'the image'}: a zarr array holds no labels; write them to an OME-Zarr "
                "image of their own (an output OUTPUT.zarr)"
            )
        check_labels_folder((store.path / LABELS_GROUP).absolute())
        return LabelImage(
            (store.path / LABELS_GROUP / name).absolute(),
            name,
            source.axes,
            source.level_factors,
            source.scale,
            store,
            in_image=True,
        )
    return LabelImage(Path(output).absolute(), name, source.axes, source.level_factors, source.scale, store)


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
    if target.in_image:
        make_labels_folder(target.output.parent)

    def all_axes_from(numbers: Any) -> Any:
        return _with_all_axes(labels_from(numbers), target)

    with output_lock(target.output):
        partial = _resumable_partial(target, identity) or _new_partial(target, identity)
        if target.image is not None and not target.in_image:
            _copy_image(partial, target.image)
        numbers = _kept_numbering(partial)
        labels = None if numbers is None else _labels_checked(all_axes_from, numbers)
        if labels is None:
            folder = partial / NUMBERING_FOLDER
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            numbers = _computed_one(run, numbering(str(folder)))
            _write_numbering(partial, numbers)
            labels = all_axes_from(numbers)
        levels = target.levels(labels.shape)
        if tuple(labels.shape) != tuple(levels[0].shape):
            raise ValueError(f"{target.output}: labels of shape {labels.shape} for an image of {levels[0].shape}")
        level0 = _level_zero(partial, target, labels)
        pending = _unwritten_chunks(level0, labels)
        if pending:
            run(_store_chunks(labels, level0, pending))
        _check_all_written(level0, labels, target)
        _write_lower_levels(partial, target, levels, labels.dtype, run)
        _write_metadata(partial, target, levels)
        if input_unchanged is not None and not input_unchanged():
            raise IncompleteOutput(
                f"{target.output}: the input changed while it was segmented; the output was not replaced: run again"
            )
        if not target.in_image:
            return _move_into_place(partial, target.output)
        _move_into_place(partial, target.output, built=partial / target.name)
        label_metadata.list_label(target.output.parent, target.name, target.zarr_format)
        return target.output


def check_labels_folder(folder: Path) -> None:
    """Refuses an image's ``labels`` that is a link or not a folder: never written through."""
    if os.path.lexists(folder) and (folder.is_symlink() or not folder.is_dir()):
        raise ValueError(f"{folder}: not a folder (a symbolic link, or a file): the labels are not written there")


def make_labels_folder(folder: Path) -> None:
    """Makes the image's ``labels`` folder if it is not there (check_labels_folder's refusals)."""
    check_labels_folder(folder)
    try:
        folder.mkdir()
    except FileExistsError:
        check_labels_folder(folder)


def _with_all_axes(labels: Any, target: LabelImage) -> Any:
    """The labels over every axis of the label image: size-1 axes where the image has its
    time and channel axes."""
    if len(target.all_axes) == labels.ndim:
        return labels
    return labels[tuple(slice(None) if name in SPATIAL_AXES else None for name in target.all_axes)]


# ---- a copy of the image, for a label image of an OME-Zarr image of its own ----


def _copy_image(partial: Path, image: ImageStore) -> None:
    """Copies the image's metadata and levels (not its labels) into the partial folder, once:
    a plain zarr array becomes level 0 of an OME-Zarr image."""
    if _read_state(partial).get("copied"):
        return
    for entry in list(partial.iterdir()):
        if entry.name not in (STATE_FILE, NUMBERING_FILE, WRITTEN_FOLDER) and entry.name != LABELS_GROUP:
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    if image.is_ome:
        for name in ("zarr.json", ".zgroup", ".zattrs"):
            if (image.path / name).exists():
                _copy_file(image.path / name, partial / name)
        _drop_consolidated(partial / "zarr.json")
        for level in image.levels:
            _copy_tree(image.path / level.path, partial / level.path)
    elif image.stored_order is not None:
        _copy_reordered(image, partial / "0")
        _write_image_metadata(partial, image)
    else:
        _copy_tree(image.path, partial / "0")
        _write_image_metadata(partial, image)
    _write_state(partial, {**_read_state(partial), "copied": True})


def _copy_reordered(image: ImageStore, level: Path) -> None:
    """Copies a plain zarr array with its axes in the order the image describes them (its
    channels first, as OME-Zarr orders axes), chunk by chunk, in its own zarr format."""
    import dask.array as da
    import zarr

    from .file_store import RegularFileStore

    stored = zarr.open_array(store=RegularFileStore(image.path, read_only=True), mode="r")
    order = image.stored_order or ()
    chunks = tuple(stored.chunks[axis] for axis in order)
    layout: Dict[str, Any] = {"zarr_format": image.zarr_format}
    if image.zarr_format == 2:
        layout["chunk_key_encoding"] = {"name": "v2", "separator": "/"}
    shutil.rmtree(level, ignore_errors=True)
    copy: Any = zarr.create_array(str(level), shape=image.levels[0].shape, chunks=chunks, dtype=stored.dtype, **layout)
    da.store(da.from_zarr(stored).transpose(order).rechunk(chunks), copy, lock=False, scheduler="threads")


def _drop_consolidated(metadata: Path) -> None:
    """The copy's consolidated metadata would not list its labels: it is dropped."""
    data = read_regular_file(metadata) if metadata.exists() else None
    try:
        group = json.loads(data) if data is not None else None
    except ValueError:
        return
    if isinstance(group, dict) and group.pop("consolidated_metadata", None) is not None:
        _write_whole(metadata, json.dumps(group, indent=2).encode())


def _write_image_metadata(root: Path, image: ImageStore) -> None:
    """The multiscales metadata of a plain zarr array copied to level 0 of `root`."""
    import zarr
    from ome_zarr.writer import write_multiscales_metadata

    group = zarr.open_group(str(root), mode="a", zarr_format=image.zarr_format)
    datasets = [{"path": "0", "coordinateTransformations": [dict(t) for t in image.levels[0].transforms]}]
    fmt = label_metadata.ome_format(image.zarr_format)
    write_multiscales_metadata(group, datasets, fmt=fmt, axes=[dict(axis) for axis in image.axes], name="image")


def _copy_tree(source: Path, target: Path) -> None:
    """Copies the folder `source` (links followed, each folder once) to `target`, regular
    files only: anything else raises NotRegularFile."""
    seen = set()
    for folder, subfolders, names in os.walk(source, followlinks=True):
        status = os.stat(folder)
        if (status.st_dev, status.st_ino) in seen:
            subfolders[:] = []
            continue
        seen.add((status.st_dev, status.st_ino))
        destination = target / os.path.relpath(folder, source)
        destination.mkdir(parents=True, exist_ok=True)
        for name in names:
            _copy_file(Path(folder, name), destination / name)


def _copy_file(source: Path, target: Path) -> None:
    """Copies a regular file (a link followed); NotRegularFile for a FIFO, a device, …"""
    if not stat.S_ISREG(os.stat(source).st_mode):
        raise NotRegularFile(f"{source}: not a regular file")
    descriptor = os.open(source, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(descriptor, "rb") as opened:
        if not stat.S_ISREG(os.fstat(opened.fileno()).st_mode):
            raise NotRegularFile(f"{source}: not a regular file")
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
        with os.fdopen(os.open(target, flags, 0o644), "wb") as written:
            shutil.copyfileobj(opened, written, 1 << 20)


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


def _read_small_file(path: Path) -> Optional[bytes]:
    """The bytes of a state file or a record (a link is not followed), or None."""
    return read_regular_file(path, RECORD_BYTES)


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
    data = read_regular_file(partial / NUMBERING_FILE)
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
    root = zarr.open_group(str(partial), mode="a", zarr_format=target.zarr_format)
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
        array = _create_level(path, labels.shape, chunks, labels.dtype, target)
    written.mkdir(exist_ok=True)
    return _Level(array, str(path), str(written), str(_read_state(partial).get("numbering")))


def _create_level(path: Path, shape: Sequence[int], chunks: Sequence[int], dtype: Any, target: LabelImage) -> Any:
    """An empty level array in the label image's zarr format (zarr 2 with ``/`` between the
    chunk indices, as OME-Zarr 0.4 has them)."""
    import zarr

    if target.zarr_format == 2:
        layout: Dict[str, Any] = {"zarr_format": 2, "chunk_key_encoding": {"name": "v2", "separator": "/"}}
    else:
        layout = {"dimension_names": list(target.all_axes)}
    return zarr.create_array(
        str(path), shape=tuple(shape), chunks=tuple(chunks), dtype=dtype, fill_value=0, config=STORE_EMPTY, **layout
    )


def _chunk_file(store_path: str, index: Tuple[int, ...]) -> Path:
    """The file of a level-0 chunk: below ``c`` in zarr 3, at the level's top in zarr 2."""
    below = () if Path(store_path, ".zarray").exists() else ("c",)
    return Path(store_path, *below, *map(str, index))


def _record_file(written: str, index: Tuple[int, ...]) -> Path:
    return Path(written, ".".join(map(str, index)))


def _chunk_record(chunk: Path) -> Optional[dict]:
    """The size and digest of a chunk's file (a link is not followed), or None."""
    data = read_regular_file(chunk)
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
    zarr.open_array(level.store_path, mode="r+").with_config(STORE_EMPTY)[region] = block
    record = _chunk_record(_chunk_file(level.store_path, index))
    if record is not None:
        record["numbering"] = level.numbering
        _write_whole(_record_file(level.written, index), json.dumps(record).encode())
    return region


def _write_lower_levels(
    partial: Path, target: LabelImage, levels: Sequence[LabelLevel], dtype: Any, run: Callable[[Sequence[Any]], Any]
) -> None:
    import dask.array as da
    import zarr

    base = da.from_zarr(zarr.open_array(str(target.level_path(partial, 0)), mode="r"))
    stores = []
    for index, level in enumerate(levels[1:], start=1):
        path = target.level_path(partial, index)
        shutil.rmtree(path, ignore_errors=True)
        downsampled = label_metadata.downsampled(base, level)
        chunks = tuple(max(1, min(max(axis), extent)) for axis, extent in zip(base.chunks, downsampled.shape))
        downsampled = downsampled.rechunk(chunks)
        target_array: Any = _create_level(path, level.shape, chunks, dtype, target)  # written by regions
        stores.append(da.store(downsampled, target_array, lock=False, compute=False))
    if stores:
        run(stores)


def _write_metadata(partial: Path, target: LabelImage, levels: Sequence[LabelLevel]) -> None:
    image_transforms = target.image.transforms if target.image is not None else ()
    label_metadata.write_label_group_metadata(
        target.labels_parent(partial),
        target.name,
        target.axes_metadata(),
        levels,
        target.zarr_format,
        image_transforms=image_transforms,
    )
    if target.attributes:  # the segmentation's settings, beside the OME metadata
        import zarr

        group = zarr.open_group(
            str(target.labels_parent(partial) / target.name), mode="a", zarr_format=target.zarr_format
        )
        group.attrs.update(dict(target.attributes))


def _move_into_place(partial: Path, output: Path, built: Optional[Path] = None) -> Path:
    """The finished output (`built`, by default the whole partial folder) replaces an earlier
    one only once it is complete: the earlier one (a link moved as a link) is moved into a
    folder of its own first and removed last; then the partial folder goes."""
    if built is not None:
        _replace(built, output)
        shutil.rmtree(partial, ignore_errors=True)
        return output
    (partial / STATE_FILE).unlink(missing_ok=True)
    (partial / NUMBERING_FILE).unlink(missing_ok=True)
    shutil.rmtree(partial / NUMBERING_FOLDER, ignore_errors=True)
    shutil.rmtree(partial / WRITTEN_FOLDER, ignore_errors=True)
    return _replace(partial, output)


def _replace(finished: Path, output: Path) -> Path:
    if not os.path.lexists(output):
        os.replace(finished, output)
        return output
    while True:
        previous = output.with_name(f".{output.name}.previous-{secrets.token_hex(8)}")
        try:
            previous.mkdir()
            break
        except FileExistsError:
            continue
    os.replace(output, previous / output.name)
    os.replace(finished, output)
    shutil.rmtree(previous, ignore_errors=True)
    return output
