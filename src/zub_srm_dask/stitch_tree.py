"""The stitch as a tree of boxes of chunks: each node walks the edges inside its box and
carries up only what it cannot decide, then the numbering comes down the same tree.

The whole array's stitch walks every face edge in increasing difference (ties by code), the
merge test on each region's running statistics. A node of the tree (a box of chunks, split
into up to 4 parts along each axis) decides an edge on its own dividing planes
exactly as that walk would, as long as nothing outside the box can have changed either
region yet: a region's deadline is the first edge on the box's high outer boundary that
reaches it (those edges are known: the box's chunks computed them), and a region with a
pixel on the box's low outer boundary waits from the start (those edges are computed by the
chunks below). An edge at or after a deadline is deferred, with both its regions: the parent
walks them again. The root has no outer boundary and decides the rest.

What a node carries up is bounded by its outer boundary (its regions there and the edges of
its high faces, which wait for their own node) plus what it deferred; the deferred part
depends on the data (``benchmarks/CHUNKED_GRAPH.md`` has the figures). A region carries a
128-bit sum for each channel: colour is tested channel by channel, as in the one-task stitch.

Regions are named by keys: ``chunk << 32 | label`` of their smallest node, the node that
owns them in the numbering. The numbering of the one-task stitch is kept exactly: a region
is numbered ``offset[chunk] + label - (labels of its chunk below it that other regions
absorbed)``; every node counts, per chunk and below each region it carries, the keys it
absorbed, so that the numbers are known on the way down without any task seeing more than
its own box.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

import zub_srm

from .cluster import WORKER_BASE_BYTES, ClusterError

LABEL_BITS = 32
# The most parts a node splits each axis of its box into.
SPLITS_PER_AXIS = 4
# A face's bit in a node's mask: 2 * axis for the chunk's low face, 2 * axis + 1 for its high.
_KEY = np.uint64
_EMPTY_KEYS = np.zeros(0, np.uint64)


@dataclass(frozen=True)
class Box:
    """A node of the tree: the chunks from `low` to `high` (inclusive, by grid axis)."""

    node: int
    low: Tuple[int, ...]
    high: Tuple[int, ...]
    children: Tuple[int, ...]
    depth: int

    @property
    def leaf(self) -> bool:
        return not self.children


def _parts(start: int, end: int) -> Tuple[Tuple[int, int], ...]:
    """The chunks `start` to `end` of one axis in at most SPLITS_PER_AXIS runs as even as can be
    (the longer first), or the one chunk."""
    extent = end - start + 1
    count = min(SPLITS_PER_AXIS, extent)
    parts, at = [], start
    for part in range(count):
        length = extent // count + (part < extent % count)
        parts.append((at, at + length - 1))
        at += length
    return tuple(parts)


class StitchTree:
    """The boxes of a grid of chunks, the root first (node 0); a leaf holds one chunk. Each box
    is split into up to SPLITS_PER_AXIS parts along every axis: up to 64 children in 3-D, so
    that the tree is shallow (a level's nodes are tasks) while each node still depends on no
    more than its children."""

    def __init__(self, grid_shape: Sequence[int]) -> None:
        self.grid_shape = tuple(int(n) for n in grid_shape)
        self.boxes: List[Box] = []
        self.parents: List[int] = []
        self.leaf_of: Dict[Tuple[int, ...], int] = {}
        self._build(tuple(0 for _ in self.grid_shape), tuple(n - 1 for n in self.grid_shape), -1, 0)

    def _build(self, low: Tuple[int, ...], high: Tuple[int, ...], parent: int, depth: int) -> int:
        node = len(self.boxes)
        self.boxes.append(Box(node, low, high, (), depth))
        self.parents.append(parent)
        halves = [_parts(start, end) for start, end in zip(low, high)]
        if all(len(axis) == 1 for axis in halves):
            self.leaf_of[low] = node
            return node
        children = tuple(
            self._build(tuple(part[0] for part in choice), tuple(part[1] for part in choice), node, depth + 1)
            for choice in itertools.product(*halves)
        )
        self.boxes[node] = Box(node, low, high, children, depth)
        return node

    def levels(self) -> List[List[int]]:
        """The internal nodes by depth, the root's level first."""
        found: Dict[int, List[int]] = {}
        for box in self.boxes:
            if not box.leaf:
                found.setdefault(box.depth, []).append(box.node)
        return [found[depth] for depth in sorted(found)]


# ---- keys and boxes ----


def keys_of(flat: int, labels: np.ndarray) -> np.ndarray:
    return (np.uint64(flat) << np.uint64(LABEL_BITS)) | np.asarray(labels).astype(np.uint64)


def chunks_of(keys: np.ndarray) -> np.ndarray:
    return (np.asarray(keys, dtype=np.uint64) >> np.uint64(LABEL_BITS)).astype(np.int64)


def labels_of(keys: np.ndarray) -> np.ndarray:
    return (np.asarray(keys, dtype=np.uint64) & np.uint64(0xFFFFFFFF)).astype(np.int64)


def _coordinates(flats: np.ndarray, grid_shape: Tuple[int, ...]) -> np.ndarray:
    """The grid index of each chunk, shape (count, ndim)."""
    if len(flats) == 0:
        return np.zeros((0, len(grid_shape)), np.int64)
    return np.stack(np.unravel_index(np.asarray(flats, np.int64), grid_shape), axis=1)


def _inside(flats: np.ndarray, box: Box, grid_shape: Tuple[int, ...]) -> np.ndarray:
    where = _coordinates(flats, grid_shape)
    return np.all((where >= np.array(box.low)) & (where <= np.array(box.high)), axis=1)


def _below(sorted_keys: np.ndarray, keys: np.ndarray) -> np.ndarray:
    """For each key, how many of `sorted_keys` lie in its chunk below its label."""
    keys = np.asarray(keys, np.uint64)
    chunk_start = (keys >> np.uint64(LABEL_BITS)) << np.uint64(LABEL_BITS)
    return np.searchsorted(sorted_keys, keys, side="left") - np.searchsorted(sorted_keys, chunk_start, side="left")


# ---- the tables a node passes up ----


def _entities(keys, sums_low, sums_high, sizes, below) -> Dict[str, np.ndarray]:
    """The regions a node is given or passes up; their sums a row of one a channel (128 bits
    each, as low and high words), so that colour is tested channel by channel as in the
    one-task stitch."""
    return {
        "keys": np.asarray(keys, np.uint64),
        "sums_low": np.asarray(sums_low, np.uint64),
        "sums_high": np.asarray(sums_high, np.uint64),
        "sizes": np.asarray(sizes, np.uint64),
        "below": np.asarray(below, np.int64),
    }


def _edges(differences, codes, keys1, keys2, decisions) -> Dict[str, np.ndarray]:
    return {
        "differences": np.asarray(differences, np.uint32),
        "codes": np.asarray(codes, np.uint64),
        "keys1": np.asarray(keys1, np.uint64),
        "keys2": np.asarray(keys2, np.uint64),
        "decisions": np.asarray(decisions, np.uint8),
    }


def _no_edges() -> Dict[str, np.ndarray]:
    return _edges([], [], [], [], [])


def _joined(tables: Sequence[Dict[str, np.ndarray]]) -> Dict[str, np.ndarray]:
    return {name: np.concatenate([table[name] for table in tables]) for name in tables[0]}


def _taken(table: Dict[str, np.ndarray], where: np.ndarray) -> Dict[str, np.ndarray]:
    return {name: values[where] for name, values in table.items()}


def _mapped(
    table: Dict[str, np.ndarray], from_keys: np.ndarray, to_keys: np.ndarray, names: Sequence[str] = ("keys1", "keys2")
) -> Dict[str, np.ndarray]:
    """The edges with the node keys of `names` replaced by region keys (`from_keys` ascending)."""
    mapped = dict(table)
    for name in names:
        at = np.searchsorted(from_keys, table[name])
        if len(table[name]) and (at.max() >= len(from_keys) or (from_keys[at] != table[name]).any()):
            raise ValueError("a face edge names a node that no chunk of the box listed on its faces")
        mapped[name] = to_keys[at]
    return mapped


@dataclass(frozen=True)
class Carried:
    """What a node passes up: its open regions, the nodes of its outer faces (by key, the
    region each belongs to and the mask of the chunk's faces it lies on), the face edges that
    wait for a node above (by node keys), the deferred edges (by region keys) and the regions
    each chunk of the box still owns."""

    entities: Dict[str, np.ndarray]
    aliases: Dict[str, np.ndarray]  # nodes, regions, masks
    pending: Dict[str, np.ndarray]
    deferred: Dict[str, np.ndarray]
    deferred_sizes: Dict[str, np.ndarray]
    owned: Dict[str, np.ndarray]  # chunks, counts

    def nbytes(self) -> int:
        tables = (self.entities, self.aliases, self.pending, self.deferred, self.deferred_sizes, self.owned)
        return sum(array.nbytes for table in tables for array in table.values())


@dataclass(frozen=True)
class Local:
    """What a node keeps for the way down: per region it was given, the root it joined and
    whether that root is still open; its absorbed keys; each given region's count below."""

    keys: np.ndarray
    roots: np.ndarray
    open: np.ndarray
    below: np.ndarray
    absorbed: np.ndarray  # ascending


def walk_box(
    box: Box,
    grid_shape: Tuple[int, ...],
    entities: Dict[str, np.ndarray],
    aliases: Dict[str, np.ndarray],
    pending: Dict[str, np.ndarray],
    deferred: Dict[str, np.ndarray],
    deferred_sizes: Dict[str, np.ndarray],
    small_edges: Dict[str, np.ndarray],
    owned: Dict[str, np.ndarray],
    options: Any,
) -> Tuple[Carried, Local]:
    """One node's walk over what its children carried (or a chunk's nodes, at a leaf)."""
    order = np.argsort(entities["keys"], kind="stable")
    entities = _taken(entities, order)
    keys = entities["keys"]
    alias_order = np.argsort(aliases["nodes"], kind="stable")
    aliases = _taken(aliases, alias_order)
    # Face edges now inside the box are this node's; the others wait above.
    pending_chunks = chunks_of(pending["keys2"])
    inside = _inside(pending_chunks, box, grid_shape)
    own = _mapped(_taken(pending, inside), aliases["nodes"], aliases["regions"])
    waiting = _taken(pending, ~inside)
    # The nodes on the box's outer faces; those on its low faces wait from the start.
    where = _coordinates(chunks_of(aliases["nodes"]), grid_shape)
    masks = aliases["masks"].astype(np.int64)
    on_low = np.zeros(len(masks), bool)
    on_high = np.zeros(len(masks), bool)
    for axis in range(len(grid_shape)):
        low_face = (masks >> (2 * axis)) & 1 == 1
        high_face = (masks >> (2 * axis + 1)) & 1 == 1
        on_low |= low_face & (where[:, axis] == box.low[axis]) & (box.low[axis] > 0)
        on_high |= high_face & (where[:, axis] == box.high[axis]) & (box.high[axis] < grid_shape[axis] - 1)
    kinds = np.zeros(len(keys), np.uint8)
    deadline_differences = np.zeros(len(keys), np.uint32)
    deadline_codes = np.zeros(len(keys), np.uint64)
    if len(waiting["codes"]):
        regions = _mapped(waiting, aliases["nodes"], aliases["regions"], ("keys1",))["keys1"]
        first = np.lexsort((waiting["codes"], waiting["differences"]))
        regions_first = regions[first]
        _, at = np.unique(regions_first, return_index=True)
        chosen = first[at]
        index = np.searchsorted(keys, regions[chosen])
        kinds[index] = 1
        deadline_differences[index] = waiting["differences"][chosen]
        deadline_codes[index] = waiting["codes"][chosen]
    kinds[np.searchsorted(keys, np.unique(aliases["regions"][on_low]))] = 2
    size_edges = _joined([own, deferred_sizes, small_edges]) if options.min_size > 1 else _no_edges()
    walked = zub_srm._stitch_node(
        {
            "keys": keys,
            "sums_low": entities["sums_low"],
            "sums_high": entities["sums_high"],
            "sizes": entities["sizes"],
            "deadline_kinds": kinds,
            "deadline_differences": deadline_differences,
            "deadline_codes": deadline_codes,
        },
        _joined([own, deferred]),
        size_edges,
        pixel_count=options.pixel_count,
        **options.segment_keywords(),
    )
    roots = walked["roots"]
    absorbed = np.sort(keys[roots != keys])
    # Each chunk owns its regions less those absorbed into a smaller key.
    chunks, counts = owned["chunks"], owned["counts"].copy()
    lost_chunks, lost = np.unique(chunks_of(absorbed), return_counts=True)
    counts[np.searchsorted(chunks, lost_chunks)] -= lost
    below = entities["below"] + _below(absorbed, keys)
    open_roots = (roots == keys) & (walked["open"] == 1)
    carried_entities = _entities(
        keys[open_roots],
        walked["sums_low"][open_roots],
        walked["sums_high"][open_roots],
        walked["sizes"][open_roots],
        below[open_roots],
    )
    # A node on an outer face whose region closed here is named by no edge above.
    alias_regions = roots[np.searchsorted(keys, aliases["regions"])]
    region_open = walked["open"][np.searchsorted(keys, aliases["regions"])] == 1
    keep = (on_low | on_high) & region_open
    alias_regions = alias_regions[keep]
    carried = Carried(
        carried_entities,
        {"nodes": aliases["nodes"][keep], "regions": alias_regions, "masks": aliases["masks"][keep]},
        waiting,
        walked["deferred"],
        walked["deferred_sizes"],
        {"chunks": chunks, "counts": counts},
    )
    return carried, Local(keys, roots, walked["open"][np.searchsorted(keys, roots)], below, absorbed)


def leaf_up(
    summary: Dict[str, Any],
    flat: int,
    index: Tuple[int, ...],
    grid_shape: Tuple[int, ...],
    high_faces: Sequence[Tuple[int, Dict[str, Any]]],
    options: Any,
    channels: int = 1,
) -> Dict[str, Any]:
    """A chunk's leaf: its nodes, the edges of its faces to its higher neighbours (computed
    here: ``(neighbour flat, edges of face_edges)`` each), and the size walk over its own
    small-region edges where no face reaches. `channels`: the array's, of which each node
    holds a sum (ValueError if its sums are not that many)."""
    box = Box(-1, tuple(index), tuple(index), (), -1)
    labels = np.asarray(summary["node_labels"], np.int64)
    keys = keys_of(flat, labels)
    sums = np.asarray(summary["node_sums"], np.uint64)
    if sums.size != len(labels) * channels:
        raise ValueError(
            f"chunk {tuple(index)} holds {sums.size} node sums; its {len(labels)} regions of the array's "
            f"{channels} channel(s) need {len(labels) * channels}"
        )
    sums = sums.reshape(len(labels), channels)
    entities = _entities(keys, sums, np.zeros_like(sums), summary["node_sizes"], np.zeros(len(keys)))
    masks = np.zeros(len(keys), np.uint8)
    for record in summary["faces"]:
        bit = np.uint8(1 << (2 * int(record["axis"]) + int(bool(record["high"]))))
        face_labels = np.unique(np.asarray(record["labels"]))
        face_labels = face_labels[face_labels > 0]
        masks[np.searchsorted(labels, face_labels)] |= bit
    faced = masks > 0
    aliases = {"nodes": keys[faced], "regions": keys[faced], "masks": masks[faced]}
    pending = _joined(
        [_no_edges()]
        + [
            _edges(
                edges["differences"],
                edges["codes"],
                keys_of(flat, edges["low_labels"]),
                keys_of(neighbour, edges["high_labels"]),
                edges["decisions"],
            )
            for neighbour, edges in high_faces
        ]
    )
    small = _edges(
        summary["edge_differences"],
        summary["edge_codes"],
        keys_of(flat, summary["edge_labels"]),
        keys_of(flat, summary["edge_neighbours"]),
        np.full(len(summary["edge_codes"]), 2),
    )
    owned = {"chunks": np.array([flat], np.int64), "counts": np.array([int(summary["region_count"])], np.int64)}
    carried, local = walk_box(
        box, grid_shape, entities, aliases, pending, _no_edges(), _no_edges(), small, owned, options
    )
    return {"carried": carried, "local": local}


def node_up(
    box: Box, grid_shape: Tuple[int, ...], children: Sequence[Any], options: Any, input_bytes: Optional[int] = None
) -> Dict[str, Any]:
    """An inner node's walk over what its children carried up: each a ``Carried``, or a leaf's
    whole result (a chunk's own part for the way down is small). `input_bytes` is unused: it
    is the result of ``checked_input``, which the graph makes this task wait for."""
    children = [child if isinstance(child, Carried) else carried_of(child) for child in children]
    carried, local = walk_box(
        box,
        grid_shape,
        _joined([child.entities for child in children]),
        _joined([child.aliases for child in children]),
        _joined([child.pending for child in children]),
        _joined([child.deferred for child in children]),
        _joined([child.deferred_sizes for child in children]),
        _no_edges(),
        _sorted_owned(_joined([child.owned for child in children])),
        options,
    )
    return {"carried": carried, "local": local}


def carried_of(result: Dict[str, Any]) -> Carried:
    return result["carried"]


def _sorted_owned(owned: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
    order = np.argsort(owned["chunks"], kind="stable")
    return {name: values[order] for name, values in owned.items()}


# ---- the way down: numbers for the regions each node was given ----


@dataclass(frozen=True)
class Given:
    """What a node receives from its parent: the number of each region it carried up, the
    keys of its box absorbed above it, each chunk's offset, and the region count."""

    keys: np.ndarray  # ascending
    numbers: np.ndarray
    absorbed_above: np.ndarray  # ascending
    chunks: np.ndarray  # ascending
    offsets: np.ndarray
    region_count: int


def root_given(root: Dict[str, Any]) -> Given:
    """What the root starts from: the offsets of every chunk, in C order."""
    owned = root["carried"].owned
    offsets = np.concatenate([[0], np.cumsum(owned["counts"])[:-1]]).astype(np.int64)
    return Given(_EMPTY_KEYS, np.zeros(0, np.int64), _EMPTY_KEYS, owned["chunks"], offsets, int(owned["counts"].sum()))


def _numbers(local: Local, given: Given) -> np.ndarray:
    """The number of each region the node was given."""
    roots = local.roots
    numbers = np.zeros(len(roots), np.int64)
    open_roots = local.open == 1
    if open_roots.any():
        at = np.searchsorted(given.keys, roots[open_roots])
        if at.max() >= len(given.keys) or (given.keys[at] != roots[open_roots]).any():
            raise ValueError("the stitch's parent gave no number to a region its child carried up")
        numbers[open_roots] = given.numbers[at]
    closed = ~open_roots
    if closed.any():
        root_at = np.searchsorted(local.keys, roots[closed])
        chunk = chunks_of(roots[closed])
        offset = given.offsets[np.searchsorted(given.chunks, chunk)]
        numbers[closed] = (
            offset + labels_of(roots[closed]) - local.below[root_at] - _below(given.absorbed_above, roots[closed])
        )
    return numbers


def node_down(
    children: Sequence[Box], grid_shape: Tuple[int, ...], result: Dict[str, Any], given: Given
) -> List[Given]:
    """What each of a node's `children` receives, in their order."""
    local: Local = result["local"]
    numbers = _numbers(local, given)
    absorbed = np.union1d(given.absorbed_above, local.absorbed).astype(np.uint64)
    key_child = _child_of(children, chunks_of(local.keys), grid_shape)
    absorbed_child = _child_of(children, chunks_of(absorbed), grid_shape)
    chunk_child = _child_of(children, given.chunks, grid_shape)
    handed = []
    for position in range(len(children)):
        of_child = key_child == position
        in_child = chunk_child == position
        handed.append(
            Given(
                local.keys[of_child],
                numbers[of_child],
                absorbed[absorbed_child == position],
                given.chunks[in_child],
                given.offsets[in_child],
                given.region_count,
            )
        )
    return handed


def _child_of(children: Sequence[Box], flats: np.ndarray, grid_shape: Tuple[int, ...]) -> np.ndarray:
    """For each chunk (of the parent's box), the position of the child that holds it: the
    children tile the box in C order of their parts along each axis."""
    where = _coordinates(flats, grid_shape)
    starts = [np.unique([child.low[axis] for child in children]) for axis in range(len(grid_shape))]
    parts = [np.searchsorted(axis_starts, where[:, axis], side="right") - 1 for axis, axis_starts in enumerate(starts)]
    return np.ravel_multi_index(tuple(parts), tuple(len(axis_starts) for axis_starts in starts))


def leaf_numbering(flat: int, result: Dict[str, Any], given: Given) -> Dict[str, Any]:
    """The chunk's numbering, as the one-task stitch gives it: ``offset``, ``labels`` (its
    nodes), ``numbers``, ``unowned`` (its labels that a smaller key absorbed) and the
    ``region_count``."""
    local: Local = result["local"]
    numbers = _numbers(local, given)
    absorbed = np.union1d(given.absorbed_above, local.absorbed).astype(np.uint64)
    at = np.searchsorted(given.chunks, flat)
    return {
        "offset": int(given.offsets[at]),
        "labels": labels_of(local.keys).astype(np.int32),
        "numbers": numbers,
        "unowned": labels_of(absorbed[chunks_of(absorbed) == flat]).astype(np.int32),
        "region_count": int(given.region_count),
    }


def child_given(givens: Sequence[Given], position: int) -> Given:
    return givens[position]


def carried_bytes(result: Dict[str, Any]) -> int:
    return result["carried"].nbytes()


# ---- the size of a node's input, checked before it is gathered ----

# What a node's walk takes besides its input, in bytes per byte of it (the sorted and joined
# copies of its children's tables and the walk's own: 3.3 to 4.9 measured on the root of noise
# in 16³ and 32³ chunks): a node needs its input and this much more.
NODE_WALK_BYTES_PER_INPUT_BYTE = 5


class StitchNodeTooLarge(ClusterError):
    """A node of the stitch's tree would be given more than a worker can hold."""


def node_memory(input_bytes: int) -> int:
    """The memory a node's walk needs, given `input_bytes` by its children."""
    return int(input_bytes) * (1 + NODE_WALK_BYTES_PER_INPUT_BYTE)


def worker_memory_limit() -> Optional[int]:
    """The memory limit of the Dask worker this runs on (None: not on a worker, or no limit)."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return None
    limit = getattr(getattr(worker, "memory_manager", None), "memory_limit", None)
    return int(limit) if limit else None


def checked_input(box: Box, sizes: Sequence[int], limit: Optional[int] = None) -> int:
    """The bytes `box`'s node will be given: the sum of its children's carried parts (`sizes`,
    each ``carried_bytes`` of a child, so that checking moves no table). Raises
    StitchNodeTooLarge if the node's walk would need more than `limit` (default: the memory
    limit of the worker this runs on, less its own footprint; unchecked off a worker): the node's task depends on this
    one, so a run fails here, before the children's parts are gathered into one worker, rather
    than with a worker killed for its memory."""
    given = int(sum(int(size) for size in sizes))
    limit = worker_memory_limit() if limit is None else limit
    if limit is not None and node_memory(given) > limit - WORKER_BASE_BYTES:
        raise StitchNodeTooLarge(
            f"the stitch's node over chunks {box.low} to {box.high} would be given {given / 2**30:.2f} GiB "
            f"(what its {len(sizes)} parts could not decide) and needs about {node_memory(given) / 2**30:.1f} "
            f"GiB, more than a worker of {limit / 2**30:.1f} GiB holds besides its own: regions too fine for "
            "their chunks (noise at a high Q, say) leave the stitch nearly everything to decide at the top; "
            "use a lower Q, larger chunks or workers with more memory"
        )
    return given
