"""segment(): an array of any size, chunk by chunk, as a lazy Dask array of labels."""

from __future__ import annotations

import operator
from typing import Any, Optional

import numpy as np

import zub_srm

from . import tasks
from .layout import BlockPlan, ChunkGrid

# Pixels of each neighbouring chunk that a chunk's walk sees beyond each face.
DEFAULT_HALO = 16
# How a pair across a face decides, with a halo (without one, only the merge test can).
DEFAULT_FACE_RULE = "both"
FACE_RULES = ("test", "either", "both", "both_or_test")
_NOT_GIVEN = object()


def segment(
    array: Any,
    Q: Any = 32.0,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: int = 1,
    channel_axis: Any = _NOT_GIVEN,
    halo: int = DEFAULT_HALO,
    face_rule: Optional[str] = None,
    keep_first_pass: bool = True,
) -> Any:
    """Segment a 2-D image or 3-D volume of any size by Statistical Region Merging, chunk by
    chunk, as a lazy Dask array of labels.

    Each chunk is segmented with a halo of its neighbours' pixels, by the walk of
    ``zub_srm.segment`` and with the merge test of the whole array (its pixel count and level
    counts); the regions that meet at a face between chunks are then joined in one small
    task whose input is proportional to the faces' area, and every chunk is renumbered.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        2-D or 3-D, uint8, uint16 or uint32. A NumPy array is wrapped in Dask's automatic
        chunks. The labels have the array's chunks.
    Q, levels, statistical_levels, min_size, channel_axis
        As for ``zub_srm.segment``, checked by it with the same messages. ``min_size``
        applies to the stitched regions.
    halo : int, optional
        Pixels of each neighbouring chunk that a chunk's walk sees beyond each face (at most
        the neighbour's extent). 0 reads no halo: the faces are then decided by the merge
        test alone.
    face_rule : str, optional
        How a pair across a face decides: ``"both"`` (the default with a halo: the regions
        merge where the walks of both chunks joined the pair), ``"either"``,
        ``"both_or_test"`` (both walks, or one and the merge test on the stitched regions'
        exact statistics) or ``"test"`` (the merge test only; the only rule without a halo).
    keep_first_pass : bool, optional
        Keep each chunk's labels from the first pass until the stitch is known (True, the
        default: the cluster holds 4 bytes per voxel meanwhile, spilled to disk by a
        distributed worker when short of memory) or segment each chunk again in the second
        pass (False: about twice the work, nothing held but the faces).

    Returns
    -------
    dask.array.Array
        The labels, int32 (int64 for more than 2**31 - 1 pixels), numbered 1 to k over the
        whole array, each label one connected region; deterministic for a given chunking.
        One chunk gives exactly the labels of ``zub_srm.segment``. Nothing is computed until
        asked.
    """
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    if not isinstance(array, da.Array):
        array = np.asarray(array)
    keywords = {"levels": levels, "statistical_levels": statistical_levels, "min_size": min_size}
    if channel_axis is not _NOT_GIVEN:
        keywords["channel_axis"] = channel_axis
    resolved = zub_srm._segment_options(_stand_in(array), Q, **keywords)
    halo = _halo(halo)
    rule = _face_rule(face_rule, halo)
    if not isinstance(array, da.Array):
        array = da.from_array(array)
    label_dtype = np.dtype(np.int32 if array.size <= np.iinfo(np.int32).max else np.int64)
    if array.size == 0:
        return da.ones(array.shape, dtype=label_dtype, chunks=array.chunks)
    options = tasks.KernelOptions(pixel_count=int(array.size), rule=rule, **resolved)

    grid = ChunkGrid(array.chunks)
    token = tokenize(array, options, halo, keep_first_pass)
    name = f"zub-srm-labels-{token}"
    first, summary_name, stitch_key, numbering = (f"zub-srm-{part}-{token}"
                                                  for part in ("block", "summary", "stitch", "numbering"))
    layer: dict = {}
    summaries = []
    plans = {index: grid.block_plan(index, halo) for index in grid.indices()}
    for index, plan in plans.items():
        pieces = _pieces(layer, array.name, plan, f"zub-srm-halo-{token}")
        if keep_first_pass:
            layer[(first, *index)] = (tasks.segment_chunk, pieces, plan, options)
            layer[(summary_name, *index)] = (tasks.summary, (first, *index))
        else:
            layer[(summary_name, *index)] = (tasks.chunk_summary, pieces, plan, options)
        summaries.append((summary_name, *index))
    layer[stitch_key] = (tasks.stitch, summaries, grid.faces(), options)
    for index, plan in plans.items():
        layer[(numbering, *index)] = (operator.getitem, stitch_key, plan.flat)
        if keep_first_pass:
            layer[(name, *index)] = (tasks.relabel, (first, *index), (numbering, *index), label_dtype)
        else:
            pieces = _pieces(layer, array.name, plan, f"zub-srm-halo-{token}")
            layer[(name, *index)] = (tasks.segment_and_relabel, pieces, plan, options, (numbering, *index),
                                     label_dtype)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[array])
    return da.Array(graph, name, chunks=array.chunks, dtype=label_dtype,
                    meta=np.empty((0,) * array.ndim, dtype=label_dtype))


def _stand_in(array: Any) -> Any:
    """An array of `array`'s dtype and shape over a single element, for the argument check."""
    if not hasattr(array, "dtype") or not hasattr(array, "shape"):
        return array
    one = np.zeros(1, dtype=array.dtype)
    return np.lib.stride_tricks.as_strided(one, shape=tuple(array.shape), strides=(0,) * len(array.shape))


def _halo(halo: Any) -> int:
    if isinstance(halo, bool) or not isinstance(halo, (int, np.integer)) or halo < 0:
        raise ValueError(f"halo must be an integer of at least 0, not {halo!r}")
    return int(halo)


def _face_rule(rule: Optional[str], halo: int) -> str:
    if rule is None:
        return DEFAULT_FACE_RULE if halo > 0 else "test"
    if rule not in FACE_RULES:
        raise ValueError(f"face_rule must be one of {', '.join(map(repr, FACE_RULES))}, not {rule!r}")
    if halo == 0 and rule != "test":
        raise ValueError(f"face_rule={rule!r} needs the chunks' walks to see beyond their faces: give a halo > 0, "
                         "or face_rule='test'")
    return rule


def _pieces(layer: dict, source: str, plan: BlockPlan, halo_name: str) -> Any:
    """The block's pieces as nested lists of keys (one getitem task for each piece of halo),
    or the chunk's own key when the block is the chunk."""
    own = (source, *plan.index)
    entries = []
    for chunk, part in plan.piece_grid():
        if all(piece == slice(None) for piece in part):
            entries.append((source, *chunk))
            continue
        key = (halo_name, *plan.index, *chunk)
        layer.setdefault(key, (operator.getitem, (source, *chunk), part))
        entries.append(key)
    if len(entries) == 1:
        return own
    return _nested(entries, [len(axis) for axis in plan.pieces])


def _nested(entries: list, shape: list) -> list:
    """`entries` (C order) as nested lists of the given shape, as numpy.block takes them."""
    if len(shape) == 1:
        return list(entries)
    step = len(entries) // shape[0]
    return [_nested(entries[i * step:(i + 1) * step], shape[1:]) for i in range(shape[0])]
