"""The grid of chunks of an array: where each chunk lies, the block (chunk and halo) its task
reads, and the faces between chunks."""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from typing import Iterator, List, Sequence, Tuple

import numpy as np

Chunks = Tuple[Tuple[int, ...], ...]


@dataclass(frozen=True)
class BlockPlan:
    """One chunk's task: the block it reads and where its chunk (the core) lies in it.

    Tuples by array axis. `pieces` names, per axis, the chunk indices the block takes pixels
    from with the slice of each, in order: the block is their concatenation.
    """

    index: Tuple[int, ...]
    flat: int
    core_start: Tuple[int, ...]
    core_shape: Tuple[int, ...]
    block_origin: Tuple[int, ...]
    array_shape: Tuple[int, ...]
    low_neighbours: Tuple[bool, ...]
    high_neighbours: Tuple[bool, ...]
    pieces: Tuple[Tuple[Tuple[int, slice], ...], ...]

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

    def piece_grid(self) -> Iterator[Tuple[Tuple[int, ...], Tuple[slice, ...]]]:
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
    """An array's chunks, numbered in C order of their grid index."""

    def __init__(self, chunks: Chunks) -> None:
        self.chunks = tuple(tuple(int(extent) for extent in axis) for axis in chunks)
        self.shape = tuple(sum(axis) for axis in self.chunks)
        self.grid_shape = tuple(len(axis) for axis in self.chunks)
        self.starts = tuple(tuple(np.concatenate([[0], np.cumsum(axis)[:-1]]).tolist()) for axis in self.chunks)

    @property
    def count(self) -> int:
        return int(np.prod(self.grid_shape))

    def indices(self) -> Iterator[Tuple[int, ...]]:
        return itertools.product(*(range(n) for n in self.grid_shape))

    def flat(self, index: Sequence[int]) -> int:
        return int(np.ravel_multi_index(tuple(index), self.grid_shape))

    def block_plan(self, index: Tuple[int, ...], halo: int) -> BlockPlan:
        """The block of chunk `index`: the chunk and up to `halo` pixels of each neighbouring
        chunk (no further than the neighbour reaches)."""
        core_start, core_shape, origin, low, high, pieces = [], [], [], [], [], []
        for axis, i in enumerate(index):
            extents = self.chunks[axis]
            before = min(halo, extents[i - 1]) if i > 0 else 0
            after = min(halo, extents[i + 1]) if i + 1 < len(extents) else 0
            core_start.append(before)
            core_shape.append(extents[i])
            origin.append(self.starts[axis][i] - before)
            low.append(i > 0)
            high.append(i + 1 < len(extents))
            axis_pieces: List[Tuple[int, slice]] = []
            if before:
                axis_pieces.append((i - 1, slice(extents[i - 1] - before, None)))
            axis_pieces.append((i, slice(None)))
            if after:
                axis_pieces.append((i + 1, slice(0, after)))
            pieces.append(tuple(axis_pieces))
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
        )

    def faces(self) -> List[Face]:
        """Every face between two chunks, by the lower chunk in C order, then axis."""
        found = []
        for index in self.indices():
            for axis in range(len(index)):
                if index[axis] + 1 < self.grid_shape[axis]:
                    neighbour = list(index)
                    neighbour[axis] += 1
                    found.append(Face(self.flat(index), self.flat(neighbour), axis))
        return found
