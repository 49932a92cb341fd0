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

A colour, converted or masked array is prepared by Dask tasks of its own (channels packed,
dtypes converted, the mask joined to the pixels). Where the values and the mask come straight
from stores by the same rule, the task reads them there and prepares its block itself
(``PreparedReads``): such a chunk costs the tasks of a grey one, and the prepared array's chunk
tasks are never built. A NumPy mask is one key of the graph, which each task cuts its block of.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional, Set, Tuple

import numpy as np

from . import tasks
from .layout import BlockPlan, ChunkGrid, nested

__all__ = ["RECHUNK_PREFIX", "BlockReads", "PixelRecipe", "PreparedReads", "StoreSources", "store_sources"]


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


@dataclass(frozen=True)
class PixelRecipe:
    """How a block's pixels are made of what its task reads, as ``chunked.prepare`` makes the
    array's chunks: converted by ``zub_srm.segment``'s rules, the channels packed, the mask joined."""

    # The channel axis of the values as stored (not negative), None for grey.
    channel_axis: Optional[int]
    # Whether the stored dtype is one that zub_srm.segment converts (bool, signed, float16).
    converted: bool


@dataclass(frozen=True)
class StoreSources:
    """The stores a prepared array (colour, converted or masked) is made of, for blocks read
    straight from them (``PreparedReads``): each store's key and graph layer, and the recipe."""

    recipe: PixelRecipe
    values_key: str
    values_layer: Any
    # The mask's key and layer: a store's, or one key holding a NumPy mask; None without a mask.
    mask_key: Optional[str] = None
    mask_layer: Any = None


def store_sources(
    values: Any, channel_axis: Optional[int], converted: bool, mask: Any = None
) -> Optional[StoreSources]:
    """The stores of `values` (a Dask array as given, before conversion and packing) and of
    `mask` (None, a NumPy array or a Dask array of the values' spatial shape and dtype bool or
    numbers), or None where either is not read straight from a store (``BlockReads``' rule,
    along the spatial axes: every block reads all the channels). A NumPy mask is held in the
    graph under one key, of which each block's task cuts its block."""
    import dask.array as da
    from dask.highlevelgraph import MaterializedLayer

    if not isinstance(values, da.Array):
        return None
    axis = None if channel_axis is None else channel_axis % values.ndim
    whole = values if axis is None else values.rechunk({axis: -1})
    values_key = _store_key(whole)
    if values_key is None:
        return None
    recipe = PixelRecipe(channel_axis=axis, converted=converted)
    sources = StoreSources(recipe, values_key, values.dask.layers[values_key])
    if mask is None:
        return sources
    spatial = whole.chunks if axis is None else whole.chunks[:axis] + whole.chunks[axis + 1 :]
    if isinstance(mask, da.Array):
        mask_key = _store_key(mask.rechunk(spatial))
        if mask_key is None:
            return None
        return StoreSources(recipe, values_key, sources.values_layer, mask_key, mask.dask.layers[mask_key])
    from dask.base import tokenize

    mask_key = f"zub-srm-mask-{tokenize(mask)}"
    return StoreSources(recipe, values_key, sources.values_layer, mask_key, MaterializedLayer({mask_key: mask}))


class PreparedReads(BlockReads):
    """The reads of a prepared array's blocks (colour, converted or masked) straight from the
    stores it is made of: each block's task reads its values (all the channels) and its mask
    and makes its pixels (``read_pixels``) as the array's own chunk tasks would, which are
    never built."""

    def __init__(self, array: Any, grid: ChunkGrid, sources: StoreSources) -> None:
        super().__init__(array, grid)
        self.sources = sources
        self.store_key = sources.values_key

    def graph(self, name: str, layer: dict) -> Any:
        from dask.highlevelgraph import HighLevelGraph

        sources = self.sources
        layers = {sources.values_key: sources.values_layer}
        if sources.mask_key is not None:
            layers[sources.mask_key] = sources.mask_layer
        dependencies: Dict[str, Set[str]] = {key: set() for key in layers}
        layers[name] = layer
        dependencies[name] = set(dependencies)
        return HighLevelGraph(layers, dependencies)

    def block(self, layer: dict, plan: BlockPlan, token: str) -> Any:
        sources = self.sources
        return (read_pixels, sources.values_key, plan.region(), sources.recipe, sources.mask_key)


def read_pixels(values: Any, region: Tuple[slice, ...], recipe: PixelRecipe, mask: Any = None) -> np.ndarray:
    """The block at `region` (of the spatial axes) made of the stores' pixels by `recipe`."""
    axis = recipe.channel_axis
    cut = region if axis is None else region[:axis] + (slice(None),) + region[axis:]
    block = np.asarray(values[cut])
    if recipe.converted:
        block = tasks.segmented_pixels(block)
    if axis is not None:
        block = tasks.packed_channels(np.moveaxis(block, axis, -1))
    if mask is None:
        return block
    inside = np.asarray(mask[region])
    return tasks.masked_pixels(block, inside if inside.dtype.kind == "b" else inside != 0)
