"""The grid of chunks of an array: where each chunk lies, the block (chunk and halo) its task
reads, and the faces between chunks."""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, List, Tuple

import numpy as np

import zub_srm

__all__ = [
    "MAX_CHUNKS",
    "MAX_PIXELS",
    "BlockPlan",
    "ChunkGrid",
    "Chunks",
    "Face",
    "check_plannable",
    "regular_chunk_count",
]

Chunks = tuple[tuple[int, ...], ...]

# Pixels beyond each face that a chunk's walk sees (its halo), by the array's dimension. A face
# pair is decided well where both chunks' walks saw enough of the regions that cross it to grow
# them as the whole array's walk does. In 3-D the halo is a shell around the chunk and 32 matched
# the whole-array call's seams and F (benchmarks/reports/CHUNKED.md), in chunks of 256³ too: 24
# there kept the seams and F of blobs and spheres (16 did not), but not the whole-array labels
# of heavy noise (agreement 0.76 against 0.99; benchmarks/reports/CHUNKED_HALO_3D.md). In 2-D
# it is a rim, and regions much larger than a chunk need it wide whatever the chunk: 256 keeps
# 1024² cells within 0.01 F of the whole-array call in chunks of 128² to 512², where 96 lost up
# to 0.1 (benchmarks/reports/CHUNKED_HALO_2D.md).
DEFAULT_HALO = {2: 256, 3: 32}
# How many chunks beyond each face a halo may cross, by dimension (None: as many as its width
# takes). In 2-D a wide halo over small chunks is what keeps large regions whole; in 3-D it
# reads the neighbouring chunk at most, as the cost of a shell grows with its width cubed.
HALO_CHUNK_REACH = {2: None, 3: 1}

# The most chunks a segmentation plans. Read from a store, a chunk costs 5 tasks and about
# 5 KB of the client's memory (benchmarks/reports/CHUNKED_GRAPH.md); through a Dask array's chunks,
# 5 beside the array's own: this many take up to 2 GB and two minutes before the first task
# runs.
MAX_CHUNKS = 100_000
# The most pixels: MAX_CHUNKS chunks of the most pixels the kernel takes in one call.
MAX_PIXELS = MAX_CHUNKS * zub_srm.MAX_PIXELS


def check_plannable(shape: Sequence[int], chunk_count: int, what: str = "the array") -> None:
    """Refuses (ValueError) an array of `shape` in `chunk_count` chunks that is beyond what a
    segmentation can plan: checked from the shape and the chunk count alone."""
    pixels = math.prod(shape)
    if pixels > MAX_PIXELS:
        raise ValueError(f"{what} holds {_count(pixels)} pixels; a chunked segmentation takes at most {MAX_PIXELS}")
    if chunk_count > MAX_CHUNKS:
        raise ValueError(
            f"{what} is in {_count(chunk_count)} chunks; a chunked segmentation plans at most {MAX_CHUNKS}: "
            "use larger chunks"
        )


def _count(number: int) -> str:
    """`number` for an error line: whole up to 15 digits, else its order of magnitude."""
    digits = len(str(number))
    return str(number) if digits <= 15 else f"about 10^{digits - 1}"


def regular_chunk_count(shape: Sequence[int], chunk_shape: Sequence[int]) -> int:
    """The chunks of an array of `shape` in chunks of `chunk_shape` (positive), the last of
    each axis cut short."""
    return math.prod(-(-extent // chunk) for extent, chunk in zip(shape, chunk_shape))


@dataclass(frozen=True)
class BlockPlan:
    """One chunk's task: the block it reads and where its chunk (the core) lies in it.

    Tuples by array axis. `pieces` names, per axis, the chunk indices the block takes pixels
    from with the slice of each, in order: the block is their concatenation.
    """

    index: tuple[int, ...]
    flat: int
    core_start: tuple[int, ...]
    core_shape: tuple[int, ...]
    block_origin: tuple[int, ...]
    array_shape: tuple[int, ...]
    low_neighbours: tuple[bool, ...]
    high_neighbours: tuple[bool, ...]
    pieces: tuple[tuple[tuple[int, slice], ...], ...]
    block_shape: tuple[int, ...]

    def region(self) -> tuple[slice, ...]:
        """Where the block lies in the array."""
        return tuple(slice(start, start + extent) for start, extent in zip(self.block_origin, self.block_shape))

    def geometry(self) -> dict:
        """The keyword arguments of zub_srm._segment_block that place the block."""
        return {
            "core_start": self.core_start,
            "core_shape": self.core_shape,
            "block_origin": self.block_origin,
            "array_shape": self.array_shape,
            "low_neighbours": self.low_neighbours,
            "high_neighbours": self.high_neighbours,
        }

    def piece_grid(self) -> Iterator[tuple[tuple[int, ...], tuple[slice, ...]]]:
        """Each piece's chunk index and slice, in C order of the pieces."""
        for combination in itertools.product(*self.pieces):
            yield tuple(index for index, _ in combination), tuple(part for _, part in combination)


@dataclass(frozen=True)
class Face:
    """The face between chunk `low` and the next chunk along `axis`, `high` (flat indices)."""

    low: int
    high: int
    axis: int


class ChunkGrid:
    """An array's chunks that hold pixels, numbered in C order of their grid index.

    A chunk of extent 0 along an axis (Dask allows them) holds no pixels and has no place in
    the grid: `source_index` gives a grid index's chunk among the array's own chunks, and
    `empty_chunks` those left out.
    """

    def __init__(self, chunks: Chunks) -> None:
        given = tuple(tuple(int(extent) for extent in axis) for axis in chunks)
        self.array_chunks = given
        self.source_indices = tuple(tuple(i for i, extent in enumerate(axis) if extent) for axis in given)
        self.chunks = tuple(tuple(extent for extent in axis if extent) for axis in given)
        self.shape = tuple(sum(axis) for axis in self.chunks)
        self.grid_shape = tuple(len(axis) for axis in self.chunks)
        self.starts = tuple(tuple(np.concatenate([[0], np.cumsum(axis)[:-1]]).tolist()) for axis in self.chunks)

    @property
    def count(self) -> int:
        return int(np.prod(self.grid_shape))

    def indices(self) -> Iterator[tuple[int, ...]]:
        return itertools.product(*(range(n) for n in self.grid_shape))

    def source_index(self, index: Sequence[int]) -> tuple[int, ...]:
        """The array's own index of the chunk at grid index `index`."""
        return tuple(self.source_indices[axis][i] for axis, i in enumerate(index))

    def empty_chunks(self) -> Iterator[tuple[tuple[int, ...], tuple[int, ...]]]:
        """The array's own index and shape of each chunk that holds no pixels."""
        for index in itertools.product(*(range(len(axis)) for axis in self.array_chunks)):
            shape = tuple(axis[i] for axis, i in zip(self.array_chunks, index))
            if 0 in shape:
                yield index, shape

    def flat(self, index: Sequence[int]) -> int:
        return int(np.ravel_multi_index(tuple(index), self.grid_shape))

    def block_plan(self, index: Tuple[int, ...], halo: int) -> BlockPlan:
        """The block of chunk `index`: the chunk and up to `halo` pixels beyond each face, from
        as many chunks as ``HALO_CHUNK_REACH`` lets the halo cross (no further than the array)."""
        reach = HALO_CHUNK_REACH[len(index)]
        core_start, core_shape, origin, low, high, pieces, shape = [], [], [], [], [], [], []
        for axis, i in enumerate(index):
            extents = self.chunks[axis]
            start = self.starts[axis][i]
            end = start + extents[i]
            first = max(0, i - reach) if reach is not None else 0
            last = min(len(extents) - 1, i + reach) if reach is not None else len(extents) - 1
            low_edge = max(start - halo, self.starts[axis][first])
            high_edge = min(end + halo, self.starts[axis][last] + extents[last])
            core_start.append(start - low_edge)
            core_shape.append(extents[i])
            origin.append(low_edge)
            low.append(i > 0)
            high.append(i + 1 < len(extents))
            axis_pieces: List[Tuple[int, slice]] = []
            for j in range(first, last + 1):
                chunk_start = self.starts[axis][j]
                cut = slice(
                    max(low_edge, chunk_start) - chunk_start, min(high_edge, chunk_start + extents[j]) - chunk_start
                )
                if cut.stop <= cut.start:
                    continue
                axis_pieces.append((j, slice(None) if (cut.start, cut.stop) == (0, extents[j]) else cut))
            pieces.append(tuple(axis_pieces))
            shape.append(high_edge - low_edge)
        return BlockPlan(
            index,
            self.flat(index),
            tuple(core_start),
            tuple(core_shape),
            tuple(origin),
            self.shape,
            tuple(low),
            tuple(high),
            tuple(pieces),
            tuple(shape),
        )

    def faces(self) -> list[Face]:
        """Every face between two chunks, by the lower chunk in C order, then axis."""
        found = []
        for index in self.indices():
            for axis in range(len(index)):
                if index[axis] + 1 < self.grid_shape[axis]:
                    neighbour = list(index)
                    neighbour[axis] += 1
                    found.append(Face(self.flat(index), self.flat(neighbour), axis))
        return found


def nested(entries: list, shape: Sequence[int]) -> list:
    """`entries` (C order) as nested lists of the given shape, as numpy.block takes them."""
    if len(shape) == 1:
        return list(entries)
    step = len(entries) // shape[0]
    return [nested(entries[i * step : (i + 1) * step], shape[1:]) for i in range(shape[0])]


def flattened(entries: Any) -> list:
    """Nested lists' entries in C order (the inverse of `nested`)."""
    if isinstance(entries, list):
        return [entry for part in entries for entry in flattened(part)]
    return [entries]
