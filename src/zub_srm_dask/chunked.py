"""segment(): an array of any size, chunk by chunk, as a lazy Dask array of labels."""

from __future__ import annotations

import itertools
import math
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

import zub_srm

from . import numbering_store, stitch_tree, tasks
from .block_reads import BlockReads, PreparedReads, StoreSources, store_sources
from .layout import DEFAULT_HALO, ChunkGrid, check_plannable

__all__ = [
    "AUTOMATIC_Q",
    "DEFAULT_FACE_RULE",
    "DEFAULT_HALO",
    "FACE_RULES",
    "LABEL_TYPES",
    "ChunkedSegmentation",
    "label_type",
    "numbered_label_type",
    "prepare",
    "segment",
]
# How a pair across a face decides, with a halo (without one, only the merge test can).
DEFAULT_FACE_RULE = "consistent"
FACE_RULES = ("consistent", "both", "either", "test")
# Q that zub_srm.segment chooses from the image's noise and slope, chosen here for the whole
# array from every chunk's statistics (automatic_options).
AUTOMATIC_Q = zub_srm.AUTO_Q
# The labels' integer types, narrowest first: a segmentation's labels take the first that holds
# its largest label (the region count where it is known, else the pixel count). int32 first,
# the type of zub_srm.segment's labels.
LABEL_TYPES = (np.dtype(np.int32), np.dtype(np.uint32), np.dtype(np.int64))
# The chunks (voxels) from which the one-graph labels give each chunk's summary (what the faces
# read of its first pass) a task of its own. Below it, the faces read the kept first pass whole:
# its labels, at most 4 bytes a voxel and typically 0.05 to 0.2, are then under a megabyte, and
# the task saved a chunk is what bounds small chunks' runs (in 12³ chunks, from zarr on 3
# workers: 5 tasks a chunk kept the workers 46 % busy, 4 tasks 54 %; benchmarks/CHUNKED.md).
SUMMARY_TASK_VOXELS = 64**3
_NOT_GIVEN = object()


def segment(
    array: Any,
    Q: Any = zub_srm.DEFAULT_Q,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: Any = _NOT_GIVEN,
    channel_axis: Any = _NOT_GIVEN,
    data_range: Any = _NOT_GIVEN,
    order_sigma: Any = None,
    mask: Any = None,
    halo: Optional[int] = None,
    face_rule: Optional[str] = None,
    keep_first_pass: bool = True,
    return_q: bool = False,
) -> Any:
    """Segment a 2-D image or 3-D volume of any size by Statistical Region Merging, chunk by
    chunk, as a lazy Dask array of labels.

    Each chunk is segmented with a halo of its neighbours' pixels, by the walk of
    ``zub_srm.segment`` and with the merge test of the whole array (its pixel count and level
    counts); the regions that meet at a face between chunks are then joined in a tree of
    boxes of chunks, each task depending on at most 64 others, and every chunk is renumbered.

    Parameters
    ----------
    array : dask.array.Array or numpy.ndarray
        2-D or 3-D (with `channel_axis`, one more axis), uint8, uint16 or uint32 grey levels,
        or float32 or float64 values (see `data_range`); bool, int8, int16, int32 and
        float16 are converted chunk by chunk by ``zub_srm.segment``'s rules (bool to 0 and
        255, signed integers shifted by ``2**(bits - 1)`` onto the unsigned type of their
        width, float16 to float64), other
        dtypes refused with its message. (Unlike ``zub_srm.segment``, no warning of signed
        values in a narrow part of their range: give `levels` for those.) A NumPy array is
        wrapped in Dask's automatic chunks. The labels have the array's chunks; chunks of
        extent 0 hold no pixels and are skipped (the labels are those of the array without
        them). At most ``layout.MAX_CHUNKS`` chunks (of the axes but the channels', which every
        chunk holds whole) and ``layout.MAX_PIXELS`` pixels, checked before any planning.
    Q, levels, statistical_levels, min_size
        As for ``zub_srm.segment``, checked by it with the same messages. ``Q="auto"`` chooses
        one Q for the whole array, and, unless given, its statistical levels, exactly as
        ``zub_srm.segment(array, "auto")`` would: the noise and slope are measured window by
        window in Dask tasks (one read of the array, before the labels are asked for) and
        reduced by the whole-array rule (see `return_q`). ``min_size`` applies to the stitched
        regions; left out, it is 1, and under ``Q="auto"`` the whole-array call's size walk,
        which keeps a small region that stands out of the noise whatever its size, runs for
        the regions that touch no chunk face (all their neighbours lie in the chunk). A small
        region on a chunk face sees only part of its neighbours: it gets the plain rule in the
        stitch, the smallest size that noise alone is not expected to leave standing, from the
        same noise.
    channel_axis
        As for ``zub_srm.segment``: the axis of 1 to 4 channels, segmented together (a pair's
        difference is its channels' largest, and two regions merge where every channel passes
        the test, in the chunks' walks and in the stitch's face test on the regions' exact
        channel sums). Every chunk holds all the channels: a channel axis split in chunks is
        rechunked whole. The labels, and `mask`, have the other axes.
    data_range : (float, float), optional
        For float arrays, as for ``zub_srm.segment``: the values ``(low, high)`` the array
        spans, by default (0, 1). Every chunk is quantised over this one range, to the
        16-bit levels of the whole array's quantisation. NaN, infinities and values outside
        the range are refused: before planning for a NumPy array, and by the task of the
        chunk that holds them (ValueError naming the chunk) for a Dask array.
    order_sigma : float, optional
        As for ``zub_srm.segment``: visit the pairs in the order of the smoothed gradient's
        length at them, in the array smoothed by a Gaussian of this deviation (None or 0: no
        smoothing). A pair's key reads ``ceil(3 * order_sigma) + 1`` pixels each way (the
        smoothing and the central differences across the pair); the halo (that at least by
        default) and every chunk along a split axis must be that wide (ValueError otherwise),
        so that the keys within every chunk and across every face are the whole array's (in
        the halo, within that reach of the block's edge, they are the block's own, as the
        halo's walk is).
    mask : numpy.ndarray or dask.array.Array, optional
        As for ``zub_srm.segment``: the pixels to segment, where the mask is not 0 (bool or
        numbers), of the array's shape; a Dask mask is rechunked like the array. The pixels
        left out get label 0 and join no region; the merge test counts the pixels inside,
        which is the one part of the work done before the labels are asked for (the mask's
        sum).
    halo : int, optional
        Pixels beyond each face that a chunk's walk sees: in 2-D across as many chunks as
        that takes, in 3-D at most the neighbouring chunk's extent. Default
        ``DEFAULT_HALO[array.ndim]``: 256 in 2-D, 32 in 3-D, or the reach of `order_sigma`
        where wider. 0 reads no halo: the faces are then
        decided by the merge test alone.
    face_rule : str, optional
        How a pair across a face decides. ``"consistent"``, the default with a halo: the
        two regions merge where the walks of both chunks joined the pair, provided each
        region's pixels on the face lie in one region of the other chunk's walk; where they
        do not, by the merge test on the stitched regions' exact statistics (sum and count).
        ``"both"`` and ``"either"`` trust the walks alone (both, or either, joined the pair);
        ``"test"`` is the merge test alone, the only rule without a halo.
    return_q : bool, optional
        Also return the Q segmented with: the one given, or the one ``Q="auto"`` chose (also
        ``prepare(...).options.Q``).
    keep_first_pass : bool, optional
        Keep each chunk's labels from the first pass until the stitch is known (True, the
        default: held compressed, in the narrowest integer type that holds them and deflated,
        typically 0.05 to 0.2 bytes per voxel, at most 4 for regions of single voxels; a
        distributed worker spills them to disk when short of memory) or segment each chunk
        again in the second pass (False: about twice the work, nothing held but the faces).

    Returns
    -------
    labels : dask.array.Array
        The labels, numbered 1 to k over the whole array (0 outside a mask), each label one
        connected region; deterministic for a given chunking. Their type is fixed when the
        graph is built, before k is known, so it follows the pixel count: int32 up to
        2**31 - 1 pixels, uint32 up to 2**32 - 1, else int64. Run apart
        (``prepare(...).numbering()``, then ``labels_from``, as the OME-Zarr writer does), the
        labels take the narrowest of these types that holds k instead: int32 for all but the
        rarest volumes. One chunk gives exactly the labels of ``zub_srm.segment``, for every
        option. Nothing is computed until
        asked (but the statistics of ``Q="auto"`` and the pixel count of a mask).
    Q : float
        Only with ``return_q=True``.
    """
    if not isinstance(return_q, bool):
        raise TypeError(f"return_q must be True or False, not {return_q!r}")
    segmentation = prepare(
        array,
        Q,
        levels=levels,
        statistical_levels=statistical_levels,
        min_size=min_size,
        channel_axis=channel_axis,
        data_range=data_range,
        order_sigma=order_sigma,
        mask=mask,
        halo=halo,
        face_rule=face_rule,
    )
    labels = segmentation.labels(keep_first_pass)
    return (labels, segmentation.options.Q) if return_q else labels


def prepare(
    array: Any,
    Q: Any = zub_srm.DEFAULT_Q,
    *,
    levels: Optional[int] = None,
    statistical_levels: Optional[int] = None,
    min_size: Any = _NOT_GIVEN,
    channel_axis: Any = _NOT_GIVEN,
    data_range: Any = _NOT_GIVEN,
    order_sigma: Any = None,
    mask: Any = None,
    halo: Optional[int] = None,
    face_rule: Optional[str] = None,
) -> "ChunkedSegmentation":
    """The arguments of ``segment`` checked, and the plan of its tasks: for callers that run the
    two passes apart (the OME-Zarr writer keeps the stitch's numbering to resume from it)."""
    import dask.array as da

    if isinstance(array, da.Array):  # a NumPy array's automatic chunks are few
        check_plannable(array.shape, _planned_chunks(array.numblocks, channel_axis))
    else:
        array = np.asarray(array)
    as_given = array
    array = _segmented(array)
    keywords: Dict[str, Any] = {"levels": levels, "statistical_levels": statistical_levels}
    keywords["order_sigma"] = order_sigma
    for name, value in (("min_size", min_size), ("channel_axis", channel_axis), ("data_range", data_range)):
        if value is not _NOT_GIVEN:
            keywords[name] = value
    resolved = zub_srm._segment_options(_stand_in(array), Q, **keywords)
    if channel_axis not in (_NOT_GIVEN, None):
        array = _packed(array, int(channel_axis))
    reach = zub_srm._order_reach(resolved["order_sigma"])
    halo = max(DEFAULT_HALO[array.ndim], reach) if halo is None else _halo(halo)
    rule = _face_rule(face_rule, halo)
    inside = None if mask is None else _inside(mask, array.shape)
    if not isinstance(array, da.Array):
        if resolved["data_range"] is not None:
            _check_float_values(array if inside is None else array[np.asarray(inside)], resolved["data_range"])
        array = da.from_array(array)
    _check_order_reach(array.chunks, reach, halo, resolved["order_sigma"])
    pixel_count = int(array.size)
    sources = _store_sources(as_given, array, channel_axis, mask, inside)
    if inside is not None:
        inside = da.asarray(inside).rechunk(array.chunks)
        # The merge test counts the pixels inside: the one part of the mask read before the chunks.
        pixel_count = int(inside.sum().compute())
        array = da.map_blocks(tasks.masked_pixels, array, inside, dtype=_masked_dtype(array.dtype))
    if resolved["Q"] is None:
        given = {"statistical_levels": statistical_levels is not None, "min_size": min_size is not _NOT_GIVEN}
        resolved.update(automatic_options(array, resolved, pixel_count, given))
    options = tasks.KernelOptions(pixel_count=pixel_count, rule=rule, **resolved)
    return ChunkedSegmentation(array, options, halo, sources)


def _planned_chunks(numblocks: Tuple[int, ...], channel_axis: Any) -> int:
    """The chunks a segmentation plans: those of the axes but the channels' (the channel axis
    is made whole, or read whole from its store: its chunks cost no task of their own)."""
    if isinstance(channel_axis, (int, np.integer)) and -len(numblocks) <= channel_axis < len(numblocks):
        numblocks = numblocks[: channel_axis % len(numblocks)] + numblocks[channel_axis % len(numblocks) + 1 :]
    return math.prod(numblocks)


def _store_sources(given: Any, array: Any, channel_axis: Any, mask: Any, inside: Any) -> Optional[StoreSources]:
    """The stores that the blocks of a colour, converted or masked array are read from, or
    None: where `given` (the array as given) is grey, needs no conversion and has no mask, the
    prepared `array` is read as it is (``BlockReads``)."""
    import dask.array as da

    colour = channel_axis not in (_NOT_GIVEN, None)
    converted = given.dtype != (array.dtype if not colour else array.dtype[0])
    if not (colour or converted or inside is not None):
        return None
    return store_sources(
        given,
        int(channel_axis) if colour else None,
        converted,
        mask if isinstance(mask, da.Array) else inside,
    )


def automatic_options(array: Any, resolved: Dict[str, Any], pixel_count: int, given: Dict[str, bool]) -> Dict[str, Any]:
    """Q, and unless `given` the statistical levels and minimum size, that ``Q="auto"`` chooses
    for the whole (Dask) array: Q and the levels as ``zub_srm.segment(array, "auto")`` chooses
    them, the minimum size and noise of its size walk for the regions of a chunk that touch no
    face, and the plain minimum size, which reads no contrast, for those on a face (see
    ``segment``).

    The noise and slope are measured window by window, each in a task of its own, and reduced
    by the whole-array rule (``zub_srm._scale_from_statistics``). The windows are the chunks
    with their bounds moved down to multiples of the largest tile the slope may be measured
    with, so that no tile is cut (a window then spans a few chunks): the windows' statistics
    are the whole array's, and so is Q."""
    import dask

    shape = tuple(int(extent) for extent in array.shape)
    side = zub_srm._slope_tile_sides(shape)[-1]
    measured = []
    for window in _statistics_windows(shape, array.chunks, side):
        low = [max(0, start - 1) for start, _ in window]
        high = [min(extent, end + 1) for (_, end), extent in zip(window, shape)]
        geometry = {
            "core_start": tuple(start - origin for (start, _), origin in zip(window, low)),
            "core_shape": tuple(end - start for start, end in window),
            "block_origin": tuple(low),
            "array_shape": shape,
        }
        block = array[tuple(slice(start, end) for start, end in zip(low, high))]
        measured.append(dask.delayed(tasks.variation_statistics)(block, geometry, resolved["data_range"]))
    statistics = list(dask.compute(*measured))
    value_dtype = array.dtype[tasks.MASKED_FIELDS[0]] if array.dtype.names == tasks.MASKED_FIELDS else array.dtype
    value_dtype = value_dtype[0] if value_dtype.names else value_dtype
    chosen = zub_srm._scale_from_statistics(
        statistics,
        array_shape=shape,
        levels=resolved["levels"],
        statistical_levels=resolved["statistical_levels"] if given["statistical_levels"] else None,
        min_size=resolved["min_size"] if given["min_size"] else None,
        pixel_count=pixel_count,
        item_size=2 if value_dtype.kind == "f" else value_dtype.itemsize,
        channels=tasks.channel_count(array.dtype),
    )
    return dict(chosen)


def _statistics_windows(
    shape: Tuple[int, ...], chunks: Tuple[Tuple[int, ...], ...], side: int
) -> List[Tuple[Tuple[int, int], ...]]:
    """The windows of ``automatic_options``: per axis, the chunks' bounds moved down to
    multiples of `side`, as ``(start, end)`` by axis, in C order."""
    bounds = []
    for extent, sizes in zip(shape, chunks):
        cuts = {0, extent} | {bound // side * side for bound in itertools.accumulate(sizes)}
        ordered = sorted(cut for cut in cuts if cut <= extent)
        bounds.append([(start, end) for start, end in zip(ordered, ordered[1:]) if end > start])
    return list(itertools.product(*bounds))


class ChunkedSegmentation:
    """The tasks of one chunked segmentation: the first pass (each chunk with its halo), the
    stitch, and the labels.

    Each chunk costs five tasks over both passes where the array is read straight from its
    store (see ``block_reads``; a colour, converted or masked array from the stores it is
    made of, a NumPy mask from one key): its block, its summary, its faces, its numbering and its
    labels (four in chunks under ``SUMMARY_TASK_VOXELS``, whose faces read the block's task),
    and the stitch's tree five for each of its inner nodes and one more for each node above
    inner nodes, which checks the size of its input before it is gathered (about 0.33 per
    chunk); an array computed by Dask adds its own chunks' tasks, which each block's task takes
    whole, cutting its halo from them.
    """

    def __init__(
        self, array: Any, options: "tasks.KernelOptions", halo: int, sources: Optional[StoreSources] = None
    ) -> None:
        from dask.base import tokenize

        self.array = array
        self.options = options
        self.halo = halo
        # The type of ``labels()``, fixed before any region is counted: by the pixel count.
        self.label_dtype = label_type(int(array.size))
        self.grid = ChunkGrid(array.chunks)
        self.plans = {index: self.grid.block_plan(index, halo) for index in self.grid.indices()}
        # A colour, converted or masked array whose stores are known reads its blocks from them.
        self.reads = BlockReads(array, self.grid) if sources is None else PreparedReads(array, self.grid, sources)
        self.token = tokenize(array, options, halo, LABEL_TYPES)

    def largest_chunk_voxels(self) -> int:
        return math.prod(max(axis) for axis in self.grid.chunks) if self.grid.count else 0

    def identity(self) -> str:
        """Names the input, its chunks and the settings: equal for two runs of the same work."""
        return self.token

    def labels(self, keep_first_pass: bool = True) -> Any:
        """The lazy labels, the whole work in one graph, of type ``label_dtype``."""
        if self.array.size == 0:
            return self._empty(self.label_dtype)
        token = f"{self.token}-{int(keep_first_pass)}"
        layer: dict = {}
        first = f"zub-srm-block-{token}"
        summary = f"zub-srm-summary-{token}"
        # Small chunks' faces read the kept first pass itself: a task more per chunk would cost
        # the scheduler more than moving their few kept labels costs the workers.
        own_summaries = keep_first_pass and self.largest_chunk_voxels() >= SUMMARY_TASK_VOXELS
        for index, plan in self.plans.items():
            block = self.reads.block(layer, plan, token)
            if keep_first_pass:
                layer[(first, *index)] = (tasks.kept_first_pass, block, plan, self.options)
                if own_summaries:
                    layer[(summary, *index)] = (tasks.summary, (first, *index))
            else:
                layer[(summary, *index)] = (tasks.chunk_summary, block, plan, self.options)
        numberings = self._stitch(layer, summary if own_summaries or not keep_first_pass else first, token)
        name = f"zub-srm-labels-{token}"
        for index, plan in self.plans.items():
            numbering = numberings[index]
            labels = (name, *self.grid.source_index(index))
            if keep_first_pass:
                layer[labels] = (tasks.relabel, (first, *index), numbering, self.label_dtype)
            else:
                layer[labels] = (
                    tasks.segment_and_relabel,
                    self.reads.block(layer, plan, token),
                    plan,
                    self.options,
                    numbering,
                    self.label_dtype,
                )
        return self._array(name, layer, self.label_dtype)

    def numbering(self, folder: Optional[str] = None) -> Any:
        """A Dask Delayed of the stitch's result. Without `folder`: a list, per chunk in C
        order, of the numbering that ``labels_from`` takes (each entry also holds the stitched
        ``region_count``). With `folder` (one that every worker sees), each chunk's task writes
        its numbering there instead, and the result is a ``numbering_store.StoredNumbering``:
        a digest and an offset per chunk, which ``labels_from`` takes as well."""
        from dask.base import tokenize
        from dask.delayed import Delayed

        token = f"{self.token}-numbering" if folder is None else f"{self.token}-numbering-{tokenize(folder)}"
        layer: dict = {}
        summary = f"zub-srm-summary-{token}"
        for index, plan in self.plans.items():
            layer[(summary, *index)] = (tasks.chunk_summary, self.reads.block(layer, plan, token), plan, self.options)
        numberings = self._stitch(layer, summary, token)
        if folder is not None:
            for index, plan in self.plans.items():
                task = layer[numberings[index]]
                layer[numberings[index]] = (numbering_store.write_chunk_numbering, folder, plan.flat, task)
        parts = _gathered(layer, [numberings[index] for index in self.plans], f"zub-srm-numberings-{token}")
        result = f"zub-srm-stitched-{token}"
        if folder is None:
            layer[result] = (list, parts)
        else:
            layer[result] = (numbering_store.stored_numbering, folder, parts)
        return Delayed(result, self.reads.graph(result, layer))

    def labels_from(self, numberings: Any) -> Any:
        """The lazy labels from a numbering computed before (a list, or a ``StoredNumbering``
        whose chunks each labels task reads from its folder): each chunk segmented again. Their
        type is the narrowest of ``LABEL_TYPES`` that holds the numbering's ``region_count``
        (``label_dtype`` for a numbering without it)."""
        dtype = numbered_label_type(numberings, self.label_dtype)
        if self.array.size == 0:
            return self._empty(dtype)
        from dask.base import tokenize

        token = f"{self.token}-from-{tokenize(numberings)}"
        layer: dict = {}
        name = f"zub-srm-labels-{token}"
        stored = isinstance(numberings, numbering_store.StoredNumbering)
        for index, plan in self.plans.items():
            layer[(name, *self.grid.source_index(index))] = (
                tasks.segment_and_relabel,
                self.reads.block(layer, plan, token),
                plan,
                self.options,
                numberings.read_task(plan.flat) if stored else numberings[plan.flat],
                dtype,
            )
        return self._array(name, layer, dtype)

    def _stitch(self, layer: dict, summary: str, token: str) -> Dict[Tuple[int, ...], Any]:
        """The stitch's tasks above the chunks' summaries (keys ``(summary, *index)``), as a
        tree of boxes of chunks (``stitch_tree``); returns the key of each chunk's numbering.

        Up the tree: each chunk's task reduces the faces to its higher neighbours to the edges
        that can change the stitch and walks its own small-region edges; each inner node walks
        the edges inside its box and carries up what it cannot decide. Down the tree: each
        node hands its children the numbers of what they carried up, and each chunk's task
        makes its numbering. No task depends on more than a node's children (up to 4**ndim)."""
        if not self.plans:
            return {}
        tree = stitch_tree.StitchTree(self.grid.grid_shape)
        channels = tasks.channel_count(self.array.dtype)
        grid_shape = self.grid.grid_shape
        up = f"zub-srm-faces-{token}"
        carried = f"zub-srm-carried-{token}"
        down = f"zub-srm-down-{token}"
        given = f"zub-srm-given-{token}"
        up_keys: Dict[int, Any] = {}
        for index, plan in self.plans.items():
            neighbours, axes, summaries = self._higher_faces(index, summary)
            key = (up, *index)
            layer[key] = (
                tasks.chunk_faces,
                (summary, *index),
                plan,
                grid_shape,
                neighbours,
                axes,
                summaries,
                self.options,
                channels,
            )
            up_keys[tree.leaf_of[index]] = key
        sizes = f"zub-srm-carried-bytes-{token}"
        checked = f"zub-srm-stitch-input-{token}"
        for level in reversed(tree.levels()):
            for node in level:
                box = tree.boxes[node]
                children, inner = [], []
                for child in box.children:
                    if tree.boxes[child].leaf:
                        children.append(up_keys[child])
                    else:
                        layer[(carried, child)] = (stitch_tree.carried_of, up_keys[child])
                        children.append((carried, child))
                        layer[(sizes, child)] = (stitch_tree.carried_bytes, up_keys[child])
                        inner.append((sizes, child))
                # Above inner nodes, what a node is given depends on the data: its size is
                # checked first, by a task that moves no table (over leaves it is bounded by
                # the chunks' faces).
                size_check = None
                if inner:
                    layer[(checked, node)] = (stitch_tree.checked_input, box, inner)
                    size_check = (checked, node)
                layer[(f"zub-srm-stitch-{token}", node)] = (
                    stitch_tree.node_up,
                    box,
                    grid_shape,
                    children,
                    self.options,
                    size_check,
                )
                up_keys[node] = (f"zub-srm-stitch-{token}", node)
        givens: Dict[int, Any] = {0: (stitch_tree.root_given, up_keys[0])}
        for level in tree.levels():
            for node in level:
                box = tree.boxes[node]
                layer[(given, node)] = givens[node]
                layer[(down, node)] = (
                    stitch_tree.node_down,
                    [tree.boxes[child] for child in box.children],
                    grid_shape,
                    up_keys[node],
                    (given, node),
                )
                for position, child in enumerate(box.children):
                    givens[child] = (stitch_tree.child_given, (down, node), position)
        numberings = {}
        for index, plan in self.plans.items():
            leaf = tree.leaf_of[index]
            key = (f"zub-srm-numbering-{token}", *index)
            layer[key] = (stitch_tree.leaf_numbering, plan.flat, up_keys[leaf], givens[leaf])
            numberings[index] = key
        return numberings

    def _higher_faces(self, index: Tuple[int, ...], summary: str) -> Tuple[List[int], List[int], List[Any]]:
        """Chunk `index`'s faces to its higher neighbours: each neighbour's flat index, the
        face's axis and the key of the neighbour's summary."""
        neighbours, axes, summaries = [], [], []
        for axis in range(len(index)):
            if index[axis] + 1 < self.grid.grid_shape[axis]:
                higher = list(index)
                higher[axis] += 1
                neighbours.append(self.grid.flat(higher))
                axes.append(axis)
                summaries.append((summary, *higher))
        return neighbours, axes, summaries

    def _array(self, name: str, layer: dict, dtype: np.dtype) -> Any:
        import dask.array as da

        for index, shape in self.grid.empty_chunks():
            layer[(name, *index)] = (np.zeros, shape, dtype)
        return da.Array(
            self.reads.graph(name, layer),
            name,
            chunks=self.array.chunks,
            dtype=dtype,
            meta=np.empty((0,) * self.array.ndim, dtype=dtype),
        )

    def _empty(self, dtype: np.dtype) -> Any:
        import dask.array as da

        return da.ones(self.array.shape, dtype=dtype, chunks=self.array.chunks)


# The most tasks one task of a gather depends on.
GATHER_WIDTH = 64


def _gathered(layer: dict, keys: list, name: str) -> Any:
    """The results of `keys` in order, as a task that concatenates them, gathered in groups of
    at most GATHER_WIDTH so that no task depends on more."""
    level = 0
    while len(keys) > GATHER_WIDTH:
        groups = [keys[start : start + GATHER_WIDTH] for start in range(0, len(keys), GATHER_WIDTH)]
        keys = []
        for number, group in enumerate(groups):
            layer[(name, level, number)] = (_concatenated, group) if level else (list, group)
            keys.append((name, level, number))
        level += 1
    return (_concatenated, keys) if level else keys


def _concatenated(parts: list) -> list:
    return [item for part in parts for item in part]


def label_type(largest: int) -> np.dtype:
    """The narrowest of ``LABEL_TYPES`` that holds labels up to `largest`."""
    for dtype in LABEL_TYPES:
        if largest <= np.iinfo(dtype).max:
            return dtype
    raise ValueError(f"no label type holds {largest} regions")


def numbered_label_type(numberings: Any, fallback: np.dtype) -> np.dtype:
    """The labels' type for a numbering: by its ``region_count``, where it holds one."""
    if isinstance(numberings, numbering_store.StoredNumbering):
        return label_type(numberings.region_count)
    if len(numberings) == 0 or "region_count" not in numberings[0]:
        return fallback
    return label_type(int(numberings[0]["region_count"]))


def _segmented(array: Any) -> Any:
    """`array` (NumPy or Dask) as zub_srm.segment segments it: bool, signed integers and
    float16 converted by its rules, chunk by chunk for a Dask array; TypeError, with its
    message, for a dtype it refuses."""
    import dask.array as da

    if not hasattr(array, "dtype"):
        return array
    target = np.dtype(zub_srm._segmented_dtype(array.dtype))
    if target == array.dtype:
        return array
    if isinstance(array, da.Array):
        return array.map_blocks(tasks.segmented_pixels, dtype=target)
    return zub_srm._segmented_pixels(array)


def _packed(array: Any, channel_axis: int) -> Any:
    """A colour array (NumPy or Dask) as an array of its spatial axes whose pixels pack every
    channel (``tasks.packed_channels``): its chunks then cut no pixel's channels apart."""
    import dask.array as da

    moved = (
        np.moveaxis(array, channel_axis, -1)
        if not isinstance(array, da.Array)
        else da.moveaxis(array, channel_axis, -1)
    )
    if not isinstance(moved, da.Array):
        return tasks.packed_channels(moved)
    whole = moved.rechunk({moved.ndim - 1: -1})
    packed = tasks.packed_dtype(moved.dtype, moved.shape[-1])
    return whole.map_blocks(tasks.packed_channels, drop_axis=moved.ndim - 1, dtype=packed)


def _stand_in(array: Any) -> Any:
    """An array of `array`'s dtype and shape over a single element, for the argument check."""
    if not hasattr(array, "dtype") or not hasattr(array, "shape"):
        return array
    one = np.zeros(1, dtype=array.dtype)
    return np.lib.stride_tricks.as_strided(one, shape=tuple(array.shape), strides=(0,) * len(array.shape))


def _inside(mask: Any, shape: Tuple[int, ...]) -> Any:
    """Where `mask` (NumPy or Dask, of the array's shape) is not 0, as zub_srm.segment reads
    a mask."""
    import dask.array as da

    if not isinstance(mask, da.Array):
        mask = np.asarray(mask)
    if mask.dtype.kind not in "biufc":
        raise TypeError(
            "mask must be an array of bool or numbers (a pixel is inside where it is not 0), "
            f"not one of dtype {mask.dtype}"
        )
    if tuple(mask.shape) != tuple(shape):
        raise ValueError(f"mask has shape {tuple(mask.shape)}; it must have the array's shape {tuple(shape)}")
    return mask if mask.dtype.kind == "b" else mask != 0


def _masked_dtype(dtype: np.dtype) -> np.dtype:
    return np.dtype([(tasks.MASKED_FIELDS[0], dtype), (tasks.MASKED_FIELDS[1], np.bool_)])


def _check_float_values(array: np.ndarray, data_range: Tuple[float, float]) -> None:
    """Refuses, before planning, the values of a NumPy float array that the chunks'
    quantisation would refuse."""
    if array.size == 0:
        return
    if np.isnan(array).any():
        raise ValueError("array holds NaN; chunked segmentation takes finite values")
    if np.isinf(array).any():
        raise ValueError("array holds infinite values; chunked segmentation takes finite values")
    low, high = data_range
    smallest, largest = float(array.min()), float(array.max())
    if smallest < low or largest > high:
        raise ValueError(
            f"array holds values from {smallest!r} to {largest!r}, outside data_range ({low!r}, {high!r}): "
            "pass data_range=(low, high) that spans them"
        )


def _check_order_reach(chunks: Tuple[Tuple[int, ...], ...], reach: int, halo: int, order_sigma: float) -> None:
    """Refuses a halo or chunks through which the keys of order_sigma cannot see: each
    chunk's keys are the whole array's only where its block holds their reach beyond every
    face with a neighbour."""
    if reach == 0:
        return
    for axis, sizes in enumerate(chunks):
        extents = [size for size in sizes if size > 0]
        if len(extents) < 2:
            continue
        if halo < reach:
            raise ValueError(
                f"order_sigma={order_sigma!r} orders by keys that read {reach} pixels each way: give a halo of "
                f"at least {reach} (or leave it out), not {halo}"
            )
        if min(extents) < reach:
            raise ValueError(
                f"order_sigma={order_sigma!r} orders by keys that read {reach} pixels each way, and the halo reads one "
                f"neighbouring chunk: give chunks of at least {reach} pixels along axis {axis}, not "
                f"{min(extents)}"
            )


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
        raise ValueError(
            f"face_rule={rule!r} needs the chunks' walks to see beyond their faces: give a halo > 0, "
            "or face_rule='test'"
        )
    return rule
