"""How a chunk's task gets its block (the chunk and its halo).

Where the Dask array is an array-like cut in chunks and nothing more (``da.from_zarr``, or
``da.from_array`` without a lock, or either rechunked to chunks no smaller), the task reads
the block from it in one slice: the store's own chunks are decompressed inside the task (each
of them by every block that reaches into it, up to 27 in 3-D, against one read when Dask reads
the chunks) and no task is spent on the halo. Any other Dask array is read through its chunks:
the task takes the chunks its block reaches into (up to 27 in 3-D) as its dependencies and
cuts the halo from them itself, so that a chunk costs no task for its halo. On one machine's
threads nothing is copied; on a distributed cluster a neighbour's chunk travels whole to the
task that needs only its rim (in 256³ chunks with a halo of 32, about 27 times the halo's
bytes), which is the price of a graph that does not grow with the halo's pieces: 26 tasks a
chunk in 3-D would otherwise cost the scheduler more than the transfers cost the workers.
"""

from __future__ import annotations

from typing import Any

from . import tasks
from .layout import BlockPlan, ChunkGrid, nested

__all__ = ["RECHUNK_PREFIX", "BlockReads"]


class BlockReads:
    """The reads of one array's blocks, added to a graph's layer."""

    def __init__(self, array: Any, grid: ChunkGrid) -> None:
        self.array = array
        self.grid = grid
        self.store_key = _store_key(array)

    @property
    def from_store(self) -> bool:
        return self.store_key is not None

    def graph(self, name: str, layer: dict) -> Any:
        """A graph of `layer` (named `name`) over the array: only its store where the blocks
        are read from it (the array's own chunk tasks are never built), else its whole graph."""
        from dask.highlevelgraph import HighLevelGraph

        if self.store_key is None:
            return HighLevelGraph.from_collections(name, layer, dependencies=[self.array])
        layers = {self.store_key: self.array.dask.layers[self.store_key], name: layer}
        return HighLevelGraph(layers, {self.store_key: set(), name: {self.store_key}})

    def block(self, layer: dict, plan: BlockPlan, token: str) -> Any:
        """What a task takes as the block's pieces (``tasks.assemble`` makes the block of
        them): a read of the store nested in the task, or the chunks the block reaches into
        as nested lists of their keys, or the chunk's own key when the block is the chunk.
        `layer` and `token` are unused: the reads add no task."""
        if self.store_key is not None:
            return (tasks.read_block, self.store_key, plan.region())
        source = self.array.name
        entries = [(source, *self.grid.source_index(chunk)) for chunk, _ in plan.piece_grid()]
        if len(entries) == 1:
            return entries[0]
        return nested(entries, [len(axis) for axis in plan.pieces])


# The names Dask gives the layers of a rechunk (merge, split, p2p): they move pixels between
# chunks and change none.
RECHUNK_PREFIX = "rechunk-"


def _store_key(array: Any) -> str | None:
    """The key of the array-like that `array` only cuts in chunks, or None.

    That is a graph of the array-like under ``original-<name>``, its chunks as Dask's
    ``getter`` on it under ``<name>``, without a lock (a lock is there for a store that cannot
    be read from two threads at once) and as NumPy arrays, and nothing else but rechunks.
    """
    from dask.array.core import getter, getter_nofancy
    from dask.blockwise import Blockwise

    layers = array.dask.layers
    originals = [name for name in layers if name.startswith("original-")]
    if len(originals) != 1:
        return None
    key = originals[0]
    chunked = key[len("original-") :]
    others = set(layers) - {key, chunked}
    if chunked not in layers or not all(name.startswith(RECHUNK_PREFIX) for name in others):
        return None
    chunks = layers[chunked]
    task = getattr(chunks, "task", None)
    # getter_nofancy: the same reads, by slices only (zarr arrays, the checked reads of the input).
    if not isinstance(chunks, Blockwise) or getattr(task, "func", None) not in (getter, getter_nofancy):
        return None
    keywords = dict(getattr(task, "kwargs", {}) or {})
    if keywords.get("lock") or not keywords.get("asarray", True) or set(keywords) - {"lock", "asarray"}:
        return None
    if set(layers[key]) != {key}:
        return None
    store = layers[key][key]
    if tuple(getattr(store, "shape", ())) != tuple(array.shape) or getattr(store, "dtype", None) != array.dtype:
        return None
    if others and not _no_smaller(array.chunks, getattr(store, "chunks", None)):
        return None
    return key


def _no_smaller(chunks: Any, store_chunks: Any) -> bool:
    """Whether each chunk (but the last of each axis) is as large as the store's along every
    axis: a block's read then decompresses few of the store's chunks. Rechunked smaller, each
    of the store's chunks would be decompressed by every block that crosses it, where Dask's
    rechunk reads it once."""
    if store_chunks is None or len(store_chunks) != len(chunks):
        return False
    return all(extent >= size for axis, size in zip(chunks, store_chunks) for extent in axis[:-1])
