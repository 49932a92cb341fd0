"""Label images out to OME-Zarr.

``write_label_image(labels, output, ...)`` writes an OME-Zarr label image (the ``labels``
group convention with ``image-label`` metadata, multiscales with as many levels as the image,
nearest-neighbour downsampling by per-axis factors) beside its final place, then moves it
there, so that an earlier complete output is never lost; a run that stopped part way is
resumed, its chunks already written kept. Needs zarr 3 and ome-zarr (``pip install 'zub_srm[ome-zarr]'``).
"""

from __future__ import annotations

import json
import os
import shutil
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from .zarr_input import ImageSource

STATE_FILE = "zub-srm-state.json"
NUMBERING_FILE = "zub-srm-numbering.npz"
NUMBERING_KEYS = ("offset", "labels", "numbers", "unowned", "region_count")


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
    def aside(self) -> Path:
        return self.output.with_name(f".{self.output.name}.partial")

    def level_path(self, root: Path, level: int) -> Path:
        return root / "labels" / self.name / str(level)


def label_image_for(
    source: ImageSource, output: Any, name: str = "segmentation", source_image: Optional[str] = None
) -> LabelImage:
    """The label image of `source`: its axes, as many levels as it has, its pixel size."""
    return LabelImage(Path(output), name, source.axes, source.level_factors, source.scale, source_image)


def write_label_image(
    numbering: Callable[[], Any],
    labels_from: Callable[[Any], Any],
    target: LabelImage,
    identity: str,
    run: Optional[Callable[[Sequence[Any]], None]] = None,
) -> Path:
    """Writes the label image and moves it to `target.output`; returns that path.

    `numbering()` gives what stitches the chunks (computing it is the first pass over all
    chunks) and `labels_from(numbering)` the lazy labels from it. `identity` names the input
    and settings: a partial output of the same identity is resumed (its numbering and the
    level-0 chunks it holds are kept), one of another identity started afresh. `run` computes
    a list of Dask collections (default: dask.compute); the cluster helpers pass one that
    shows progress and bounds failures.
    """
    import dask

    run = run or (lambda collections: dask.compute(*collections))
    aside = target.aside
    state = _read_state(aside)
    if state.get("identity") != identity:
        shutil.rmtree(aside, ignore_errors=True)
        aside.mkdir(parents=True)
        _write_state(aside, {"identity": identity})
    numbering_file = aside / NUMBERING_FILE
    numbers = _read_numbering(numbering_file)
    if numbers is None:
        numbers = _computed_one(run, numbering())
        _write_numbering(numbering_file, numbers)
    labels = labels_from(numbers)
    level0 = _level_zero(aside, target, labels)
    pending = _unwritten_chunks(level0, labels)
    if pending:
        run(_store_chunks(labels, level0.store_path, pending))
    _write_lower_levels(aside, target, labels.dtype, run)
    _write_metadata(aside, target)
    return _move_into_place(aside, target.output)


def _computed_one(run: Callable[[Sequence[Any]], Any], collection: Any) -> Any:
    results = run([collection])
    return results[0] if results is not None else collection.compute()


def _write_numbering(path: Path, numbers: Sequence[dict]) -> None:
    """The stitch's numbering, as plain arrays (read back without unpickling anything)."""
    arrays = {f"{chunk}/{key}": np.asarray(entry[key]) for chunk, entry in enumerate(numbers) for key in NUMBERING_KEYS}
    partial = path.with_name(f"{path.name}.tmp")
    with open(partial, "wb") as stored:
        np.savez(stored, count=np.int64(len(numbers)), **arrays)
    os.replace(partial, path)


def _read_numbering(path: Path) -> Optional[List[dict]]:
    """The numbering a stopped run kept, or None if there is none that reads whole."""
    try:
        with np.load(path, allow_pickle=False) as stored:
            count = int(stored["count"])
            return [
                {
                    key: stored[f"{chunk}/{key}"] if key != "offset" else int(stored[f"{chunk}/{key}"])
                    for key in NUMBERING_KEYS
                }
                for chunk in range(count)
            ]
    except (OSError, EOFError, KeyError, ValueError, zipfile.BadZipFile):
        return None


def _read_state(aside: Path) -> dict:
    try:
        return json.loads((aside / STATE_FILE).read_text())
    except (OSError, ValueError):
        return {}


def _write_state(aside: Path, state: dict) -> None:
    (aside / STATE_FILE).write_text(json.dumps(state))


@dataclass(frozen=True)
class _Level:
    array: Any
    store_path: str


def _level_zero(aside: Path, target: LabelImage, labels: Any) -> _Level:
    import zarr

    chunks = tuple(axis[0] for axis in labels.chunks)
    if any(len(set(axis[:-1])) > 1 or axis[-1] > axis[0] for axis in labels.chunks):
        raise ValueError("writing needs regular chunks (all of one size but the last of each axis): rechunk first")
    path = target.level_path(aside, 0)
    root = zarr.open_group(str(aside), mode="a")
    del root  # the root group exists: the label arrays go below it
    if path.exists():
        array = zarr.open_array(str(path), mode="r+")
    else:
        array = zarr.create_array(
            str(path),
            shape=labels.shape,
            chunks=chunks,
            dtype=labels.dtype,
            fill_value=0,
            dimension_names=list(target.axes),
        )
    return _Level(array, str(path))


def _unwritten_chunks(level: _Level, labels: Any) -> List[Tuple[int, ...]]:
    """The chunk indices not yet on disk. A chunk's file appears whole (zarr writes it aside,
    then renames), so a present file is a complete chunk."""
    root = Path(level.store_path)
    return [index for index in np.ndindex(*labels.numblocks) if not (root / "c" / Path(*map(str, index))).exists()]


def _store_chunks(labels: Any, store_path: str, indices: Sequence[Tuple[int, ...]]) -> List[Any]:
    """One Dask Delayed per chunk that writes it (each task opens the array itself), so that
    progress counts chunks."""
    import dask

    starts = [np.concatenate([[0], np.cumsum(axis)[:-1]]) for axis in labels.chunks]
    tasks = []
    blocks = labels.to_delayed()
    for index in indices:
        region = tuple(slice(int(starts[a][i]), int(starts[a][i] + labels.chunks[a][i])) for a, i in enumerate(index))
        tasks.append(dask.delayed(_store_chunk, pure=False)(blocks[index], store_path, region))
    return tasks


def _store_chunk(block: np.ndarray, store_path: str, region: Tuple[slice, ...]) -> Tuple[slice, ...]:
    import zarr

    zarr.open_array(store_path, mode="r+")[region] = block
    return region


def _write_lower_levels(aside: Path, target: LabelImage, dtype: Any, run: Callable[[Sequence[Any]], Any]) -> None:
    import dask.array as da
    import zarr

    base = da.from_zarr(zarr.open_array(str(target.level_path(aside, 0)), mode="r"))
    stores = []
    for level, factors in enumerate(target.level_factors[1:], start=1):
        path = target.level_path(aside, level)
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
        stores.append(da.store(downsampled, array, lock=False, compute=False))
    if stores:
        run(stores)


def _write_metadata(aside: Path, target: LabelImage) -> None:
    import zarr
    from ome_zarr.writer import write_label_metadata, write_multiscales_metadata

    root = zarr.open_group(str(aside), mode="a")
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
    if target.name not in dict(labels_group.attrs).get("ome", {}).get("labels", []):
        source = {"image": target.source_image} if target.source_image else {}
        write_label_metadata(labels_group, target.name, **({"source": source} if source else {}))


def _move_into_place(aside: Path, output: Path) -> Path:
    """The finished output replaces an earlier one only once it is complete: the earlier one
    is moved away first and removed last."""
    (aside / STATE_FILE).unlink(missing_ok=True)
    (aside / NUMBERING_FILE).unlink(missing_ok=True)
    previous = output.with_name(f".{output.name}.previous")
    shutil.rmtree(previous, ignore_errors=True)
    if output.exists():
        os.replace(output, previous)
    os.replace(aside, output)
    shutil.rmtree(previous, ignore_errors=True)
    return output
