"""The functions Dask runs for a chunked segmentation: each calls one of zub_srm's kernels.
They are top-level functions of a module of their own, so that any scheduler (threads,
processes, a distributed cluster) can pickle them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

import zub_srm

from .compact import compact
from .layout import BlockPlan, flattened, nested

# What a chunk's summary keeps of its kernel's result: everything but the labels.
SUMMARY_KEYS = (
    "region_count",
    "faces",
    "node_labels",
    "node_sums",
    "node_sizes",
    "edge_labels",
    "edge_neighbours",
    "edge_differences",
    "edge_codes",
)


@dataclass(frozen=True)
class KernelOptions:
    """The resolved options of zub_srm.segment, the array's pixel count and the face rule.
    `data_range` is a float array's (None for integers), the same for every chunk, so that
    each chunk is quantised to the levels of the whole array's quantisation; `order_sigma`
    0 for none."""

    Q: float
    levels: int
    statistical_levels: int
    min_size: int
    pixel_count: int
    rule: str
    data_range: Optional[Tuple[float, float]] = None
    order_sigma: float = 0.0
    # Q="auto"'s size walk for the regions of a chunk that touch no face (see
    # zub_srm._segment_block); a noise of 0 leaves them the plain rule of min_size.
    interior_min_size: int = 1
    min_size_noise: float = 0.0

    def segment_keywords(self) -> Dict[str, Any]:
        return {
            "Q": self.Q,
            "levels": self.levels,
            "statistical_levels": self.statistical_levels,
            "min_size": self.min_size,
        }

    def block_keywords(self) -> Dict[str, Any]:
        """The keywords of zub_srm._segment_block: those of the merge test with the array's
        pixel count (the pixels inside a mask), and what reads the pixels (the float
        quantisation and the smoothed visiting order)."""
        return {
            **self.segment_keywords(),
            "pixel_count": self.pixel_count,
            "data_range": self.data_range,
            "order_sigma": self.order_sigma,
            "interior_min_size": self.interior_min_size,
            "min_size_noise": self.min_size_noise,
        }


# The fields of a masked array's chunks: each pixel's value and whether the mask keeps it.
MASKED_FIELDS = ("values", "inside")


def masked_pixels(values: np.ndarray, inside: np.ndarray) -> np.ndarray:
    """A chunk of values and its chunk of the mask, as one structured array, so that the
    blocks and their halos carry the mask with the pixels."""
    pixels = np.empty(values.shape, dtype=[(MASKED_FIELDS[0], values.dtype), (MASKED_FIELDS[1], np.bool_)])
    pixels[MASKED_FIELDS[0]] = values
    pixels[MASKED_FIELDS[1]] = inside
    return pixels


def packed_dtype(dtype: Any, channels: int) -> np.dtype:
    """The dtype of a pixel of `channels` channels as one element: a chunk of a colour array is
    cut, given halos and carried by the tasks as an array of its spatial axes only."""
    return np.dtype([(f"c{channel}", dtype) for channel in range(channels)])


def packed_channels(chunk: np.ndarray) -> np.ndarray:
    """A chunk with its channels last (all of them), as an array of packed pixels."""
    pixels = np.ascontiguousarray(chunk)
    return pixels.view(packed_dtype(pixels.dtype, pixels.shape[-1])).reshape(pixels.shape[:-1])


def channel_count(dtype: np.dtype) -> int:
    """The channels of an array's pixels (1 for grey, the fields of packed pixels)."""
    if dtype.names == MASKED_FIELDS:
        dtype = dtype[MASKED_FIELDS[0]]
    return len(dtype.names) if dtype.names else 1


def unpacked(values: np.ndarray) -> np.ndarray:
    """Packed pixels as an array with the channels last, as the kernels take colour; grey as it is."""
    if not values.dtype.names:
        return values
    channels = len(values.dtype.names)
    plain = values.dtype[0]
    return np.ascontiguousarray(values).view(plain).reshape(values.shape + (channels,))


def segmented_pixels(chunk: np.ndarray) -> np.ndarray:
    """A chunk converted as zub_srm.segment converts an image of its dtype (a function of this
    module, which distributed workers unpickle by name, where the binding cannot be)."""
    return zub_srm._segmented_pixels(chunk)


def read_block(store: Any, region: Tuple[slice, ...]) -> np.ndarray:
    """The block at `region` of an array-like (a zarr array: its chunks decompressed here)."""
    return np.asarray(store[region])


def assemble(pieces: Any, plan: BlockPlan) -> np.ndarray:
    """The block of `plan` from what its task takes: the block itself (read from a store, or
    a chunk that is its own block), or the chunks it reaches into as nested lists by axis,
    each cut to its piece here."""
    if isinstance(pieces, np.ndarray):
        return pieces
    cut = [np.asarray(chunk)[part] for chunk, (_, part) in zip(flattened(pieces), plan.piece_grid())]
    return np.block(nested(cut, [len(axis) for axis in plan.pieces]))


def segment_chunk(pieces: Any, plan: BlockPlan, options: KernelOptions) -> Dict[str, Any]:
    """The chunk's labels and its summary for the stitch."""
    block, inside = split_mask(np.asarray(assemble(pieces, plan)))
    keywords = options.block_keywords()
    if inside is not None:
        keywords["mask"] = inside
    try:
        return zub_srm._segment_block(block, **plan.geometry(), **keywords)
    except ValueError as error:
        if options.data_range is None:
            raise
        # A value that the quantisation refuses: say where it is.
        raise ValueError(f"chunk {plan.index}: {error}") from error


def split_mask(block: np.ndarray) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """A block's values (a colour block's with its channels last) and, for a masked array's
    block, its mask."""
    if block.dtype.names == MASKED_FIELDS:
        values = unpacked(np.ascontiguousarray(block[MASKED_FIELDS[0]]))
        return np.ascontiguousarray(values), np.ascontiguousarray(block[MASKED_FIELDS[1]])
    return unpacked(block), None


def variation_statistics(
    block: np.ndarray, geometry: Dict[str, Any], data_range: Optional[Tuple[float, float]]
) -> Dict[str, Any]:
    """A window's share of the noise and slope that Q="auto" chooses from: `block` the window
    and a halo of one pixel, placed by `geometry` (``core_start``, ``core_shape``,
    ``block_origin``, ``array_shape``)."""
    values, inside = split_mask(np.asarray(block))
    try:
        return zub_srm._variation_statistics(values, **geometry, data_range=data_range, mask=inside)
    except ValueError as error:
        if data_range is None:
            raise
        window = tuple(
            slice(origin + start, origin + start + extent)
            for origin, start, extent in zip(geometry["block_origin"], geometry["core_start"], geometry["core_shape"])
        )
        raise ValueError(f"the pixels at {window}: {error}") from error


def kept_first_pass(pieces: Any, plan: BlockPlan, options: KernelOptions) -> Dict[str, Any]:
    """The chunk's summary and its labels compacted, held until the stitch is known."""
    result = segment_chunk(pieces, plan, options)
    result["labels"] = compact(result["labels"], int(result["region_count"]))
    return result


def summary(result: Dict[str, Any]) -> Dict[str, Any]:
    return {key: result[key] for key in SUMMARY_KEYS}


def chunk_summary(pieces: Any, plan: BlockPlan, options: KernelOptions) -> Dict[str, Any]:
    """Only the summary: the labels are made again once the stitch is known."""
    return summary(segment_chunk(pieces, plan, options))


# What the stitch reads of a chunk's summary: its regions on faces, not the faces' pairs.
NODE_KEYS = tuple(key for key in SUMMARY_KEYS if key != "faces")


def nodes(result: Dict[str, Any]) -> Dict[str, Any]:
    return {key: result[key] for key in NODE_KEYS}


def face_edges(low: Dict[str, Any], high: Dict[str, Any], axis: int, options: KernelOptions) -> Dict[str, Any]:
    """The pairs of the face between chunks `low` and `high` (summaries) that can change the
    stitch: a face between large regions shrinks to a few."""
    return zub_srm._face_edges(
        face_record(low, axis, high=True),
        face_record(high, axis, high=False),
        rule=options.rule,
        min_size=options.min_size,
    )


def chunk_faces(
    own: Dict[str, Any],
    plan: BlockPlan,
    grid_shape: Tuple[int, ...],
    neighbours: Sequence[int],
    axes: Sequence[int],
    summaries: Sequence[Dict[str, Any]],
    options: KernelOptions,
    channels: int = 1,
) -> Dict[str, Any]:
    """Chunk `plan`'s leaf of the stitch's tree (its summary `own`): its nodes, and the edges
    of each face to a higher neighbour (flat index, axis and summary of each, by axis);
    `channels` those of the array (``channel_count``)."""
    from . import stitch_tree

    faces = [
        (neighbour, face_edges(own, summary, axis, options))
        for neighbour, axis, summary in zip(neighbours, axes, summaries)
    ]
    return stitch_tree.leaf_up(own, plan.flat, plan.index, grid_shape, faces, options, channels)


def one_task_record(
    own: Dict[str, Any],
    flat: int,
    neighbours: Sequence[int],
    axes: Sequence[int],
    summaries: Sequence[Dict[str, Any]],
    options: KernelOptions,
) -> Dict[str, Any]:
    """What the one-task stitch reads of chunk `flat`: its nodes and, as ``(low, high, edges)``,
    the edges of each face to a higher neighbour.

    The one-task stitch (this and ``stitch``) is in no graph: every array stitches in the
    tree (``stitch_tree``). It stays as the tree's reference, the walk over every face edge at
    once, in the tests and the graph benchmark."""
    faces = [
        (flat, neighbour, face_edges(own, summary, axis, options))
        for neighbour, axis, summary in zip(neighbours, axes, summaries)
    ]
    return {"nodes": nodes(own), "faces": faces}


def stitch(records: Sequence[Dict[str, Any]], options: KernelOptions) -> List[Dict[str, Any]]:
    """Each chunk's numbering in one task, from every chunk's ``one_task_record`` in C order:
    the walk over all face edges at once, which the stitch's tree (``stitch_tree``) gives
    exactly, and its reference. Each entry also holds the stitched ``region_count``."""
    stitched = zub_srm._stitch_faces(
        [record["nodes"] for record in records],
        [face for record in records for face in record["faces"]],
        pixel_count=options.pixel_count,
        **options.segment_keywords(),
    )
    count = int(stitched["region_count"])
    return [{**entry, "region_count": count} for entry in stitched["chunks"]]


def face_record(chunk: Dict[str, Any], axis: int, high: bool) -> Dict[str, Any]:
    for record in chunk["faces"]:
        if record["axis"] == axis and record["high"] == high:
            return record
    raise ValueError(f"a chunk holds no record of its {'high' if high else 'low'} face along axis {axis}")


def relabel(result: Dict[str, Any], numbering: Dict[str, Any], dtype: Any) -> np.ndarray:
    """The chunk's labels numbered over the whole array (0, outside a mask, stays 0)."""
    count = int(result["region_count"])
    local = np.arange(0, count + 1, dtype=np.int64)
    table = numbering["offset"] + local - np.searchsorted(numbering["unowned"], local, side="left")
    table[numbering["labels"].astype(np.int64)] = numbering["numbers"]
    table[0] = 0
    labels = result["labels"]
    if not isinstance(labels, np.ndarray):
        labels = labels.expand()
    return table.astype(dtype, copy=False)[labels]


def segment_and_relabel(
    pieces: Any, plan: BlockPlan, options: KernelOptions, numbering: Dict[str, Any], dtype: Any
) -> np.ndarray:
    return relabel(segment_chunk(pieces, plan, options), numbering, dtype)
