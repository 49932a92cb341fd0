"""One call from an image on disk to a label image on disk: what ``zub-srm segment IMAGE.zarr``
runs (the labels into the image, IMAGE.zarr/labels/NAME) and ``zub-srm segment IMAGE.zarr -o
OUTPUT.zarr`` (an OME-Zarr image of its own: a copy of the image, and its labels)."""

from __future__ import annotations

from collections.abc import Sequence
from contextlib import ExitStack
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Dict

import numpy as np

from zub_srm_common.luminance import to_grey

from . import cluster, ome_zarr, store_state, tasks, visibility, zarr_input
from .chunked import AUTOMATIC_Q, ChunkedSegmentation, prepare
from .label_metadata import DEFAULT_LABELS_NAME, LABELS_GROUP
from .output_lock import output_lock

# What the input's state leaves out: its labels, which this run and others write meanwhile.
NOT_THE_IMAGE = (LABELS_GROUP,)

__all__ = ["FileSegmentation", "Where", "plan_file", "segment_file"]

# The largest image segmented in this process on Dask's threaded scheduler, rather than on a
# LocalCluster, when no scheduler is given: starting the cluster's processes and sending them
# the chunks doubled the time of a 256³ volume (4.1 s against 1.6 s here), while a volume this
# small needs neither the workers' memory limits nor their spilling (512³ pixels).
THREADED_MOST_PIXELS = 2**27


@dataclass(frozen=True)
class ThreadedRunner:
    """Computes Dask collections on the threaded scheduler with `threads` threads (the `run`
    argument of ome_zarr.write_label_image, as cluster.Runner is)."""

    threads: int

    def __call__(self, collections: Sequence[Any]) -> list:
        import logging

        import dask

        # A read that fails (a chunk that is not a regular file) leaves zarr's other reads of
        # the block pending in its event loop, which asyncio reports when the process ends,
        # lines after the one-line error; on a cluster they end with the worker, unheard.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        return list(dask.compute(*collections, scheduler="threads", num_workers=self.threads))


@dataclass(frozen=True)
class Where:
    """Where a file's chunks are segmented: on the Dask scheduler at `scheduler`, or else on a
    LocalCluster of single-threaded workers sized to this machine's memory (at most
    `workers`, and no more than there are chunks); with a progress bar over the chunks, and
    waiting at most `worker_wait` seconds for a worker while the cluster has none. An image of
    at most THREADED_MOST_PIXELS pixels is segmented without a scheduler in this process's
    threads instead (as many as the cluster's workers would be, no progress bar)."""

    scheduler: str | None = None
    workers: int | None = None
    progress: bool = True
    worker_wait: float = cluster.SCHEDULER_TIMEOUT


@dataclass(frozen=True)
class FileSegmentation:
    """A file's segmentation, planned and checked but not run: its image, the tasks and the
    label image they write."""

    source: zarr_input.ImageSource
    segmentation: ChunkedSegmentation
    target: ome_zarr.LabelImage
    identity: str  # names the input, its state on disk and the settings, for resuming a run that stopped
    image: Any  # the input's absolute path
    input_state: str  # store_state of the input when it was planned

    def run(self, where: Where = Where()) -> Path:
        """Segments and writes the label image; returns its path. Raises ClusterError for a
        cluster that cannot run it, OutputInUse while another run writes the same output,
        NotVisibleOnWorker for a worker that cannot see the input or the output's folder, and
        IncompleteOutput for an input that changed during the run."""
        with ExitStack() as stack:
            if self.target.in_image:
                ome_zarr.make_labels_folder(self.target.output.parent)  # where the lock is taken
            stack.enter_context(output_lock(self.target.output))  # before a cluster is started
            runner: Any
            if where.scheduler is not None:
                client = stack.enter_context(cluster.connect(where.scheduler))
                runner = cluster.Runner(client, progress=where.progress, worker_timeout=where.worker_wait)
            else:
                dtype = self.segmentation.array.dtype
                channels = tasks.channel_count(dtype)  # a colour array's pixels pack its channels
                blocks = cluster.block_voxels(self.segmentation)
                size = cluster.size_cluster(
                    blocks,
                    dtype.itemsize // channels,
                    ndim=self.segmentation.array.ndim,
                    channels=channels,
                    computed=cluster.computed_source(self.segmentation),
                )
                most = min(where.workers or size.workers, self.segmentation.array.npartitions)
                size = cluster.ClusterSize(min(size.workers, most), size.memory_limit)
                if self.segmentation.array.size <= THREADED_MOST_PIXELS:
                    runner = ThreadedRunner(size.workers)
                else:
                    client = stack.enter_context(cluster.local_cluster(size))
                    runner = cluster.Runner(client, progress=where.progress, worker_timeout=where.worker_wait)
            return ome_zarr.write_label_image(
                self.segmentation.numbering,
                self.segmentation.labels_from,
                self.target,
                self.identity,
                run=runner,
                input_unchanged=lambda: store_state.store_state(self.image, NOT_THE_IMAGE) == self.input_state,
            )


def plan_file(
    image: Any,
    output: Any = None,
    *,
    chunks: Sequence[int] | None = None,
    name: str = DEFAULT_LABELS_NAME,
    channel_axis: int | None = None,
    grey: bool = False,
    **segment_options: Any,
) -> FileSegmentation:
    """Opens level 0 of the OME-Zarr image (or zarr array) `image` and plans its segmentation
    into an OME-Zarr label image whose levels match the image's (number, shapes, coordinate
    transformations, axes and units, OME-Zarr version).

    Without `output` (or with the image's own path) the label image goes into the image, as
    IMAGE/labels/NAME, listed in IMAGE/labels: the image's own arrays are never touched. With
    `output`, an OME-Zarr image of its own is written there: a copy of the image (a plain zarr
    array becomes its level 0) and OUTPUT/labels/NAME; the copy makes it whole for any reader,
    wherever it is moved. `channel_axis` (an axis of the stored array, negative from the end)
    holds each pixel's 1 to ``zub_srm.MAX_CHANNELS`` channels, segmented together; without it
    an OME-Zarr image whose channel axis (``c``) holds more than one channel is segmented in
    colour (refused beyond MAX_CHANNELS). The labels have no channels: their channel axis is of
    size 1, and a plain zarr array's channel axis comes first in the output (as OME-Zarr
    orders axes). `grey` segments a colour image of red, green and blue (and maybe alpha,
    dropped) by its luminance instead, as ``zub-srm --grey`` segments an RGB file (ValueError
    for other channels). `chunks` rechunks the image first: one size for every spatial axis, or one
    per spatial axis (default: the image's own chunks). `segment_options` are those of
    zub_srm_dask.segment (Q, levels, min_size, data_range, order_sigma, halo, face_rule, …).
    Raises ValueError and TypeError for an image, name or options it cannot take (a plain
    zarr array without `output`, an output inside the image); reads no pixels. Both paths are
    made absolute here, before any task exists: the workers resolve them wherever they run.
    """
    image = visibility.absolute(image)
    output = None if output is None else visibility.absolute(output)
    if output is not None and Path(output) == Path(image):
        output = None  # into the image itself
    if output is not None and Path(output).is_relative_to(Path(image)):
        raise ValueError(f"{output}: is in the input {image}; choose another output, or none to add the labels to it")
    source = zarr_input.read_image(image, channel_axis)
    if source.array.size == 0:
        raise ValueError(f"{image}: the image has no pixels")
    if grey and source.channel_axis is not None:
        source = _luminance(source, image)
    array = source.array
    if chunks is not None:
        shape = _chunk_shape(chunks, len(source.axes))
        if source.channel_axis is not None:  # every chunk holds all the channels
            shape = shape[: source.channel_axis] + (-1,) + shape[source.channel_axis :]
        array = array.rechunk(shape)
    if source.channel_axis is not None:
        segment_options = {**segment_options, "channel_axis": source.channel_axis}
    segmentation = prepare(array, **segment_options)
    target = replace(
        ome_zarr.label_image_for(source, output, name=name),
        attributes=(("zub_srm", settings_of(segmentation, segment_options.get("Q") == AUTOMATIC_Q)),),
    )
    state = store_state.store_state(image, NOT_THE_IMAGE)
    identity = f"{image}|{state}|{segmentation.identity()}"
    return FileSegmentation(source, segmentation, target, identity, image, state)


def _luminance(source: zarr_input.ImageSource, image: Any) -> zarr_input.ImageSource:
    """A colour image of red, green and blue (and maybe alpha) as its luminance, chunk by chunk."""
    import dask.array as da

    channels = source.array.shape[source.channel_axis]
    if channels not in (3, 4):
        raise ValueError(
            f"{image}: --grey takes red, green and blue (3 or 4 channels); the channel axis holds {channels}"
        )
    moved = da.moveaxis(source.array, source.channel_axis, -1).rechunk({source.array.ndim - 1: -1})
    dtype = source.array.dtype if source.array.dtype.kind in "ui" else np.dtype(np.float64)
    grey = moved.map_blocks(to_grey, drop_axis=moved.ndim - 1, dtype=dtype)
    return replace(source, array=grey, channel_axis=None)


def settings_of(segmentation: ChunkedSegmentation, automatic: bool) -> Dict[str, Any]:
    """What the label image records of how it was segmented: the options every chunk had, Q the
    one given or, `automatic`, the one Q="auto" chose (``"Q_chosen": "auto"``)."""
    options = segmentation.options
    settings: Dict[str, Any] = {"Q": options.Q, "min_size": options.min_size, "levels": options.levels}
    if automatic:
        settings["Q_chosen"] = AUTOMATIC_Q
    settings["statistical_levels"] = options.statistical_levels
    if options.data_range is not None:
        settings["data_range"] = list(options.data_range)
    if options.order_sigma > 0:
        settings["order_sigma"] = options.order_sigma
    return settings


def segment_file(
    image: Any,
    output: Any = None,
    *,
    chunks: Sequence[int] | None = None,
    scheduler: str | None = None,
    workers: int | None = None,
    progress: bool = True,
    name: str = DEFAULT_LABELS_NAME,
    channel_axis: int | None = None,
    grey: bool = False,
    **segment_options: Any,
) -> Path:
    """Segments level 0 of the OME-Zarr image (or zarr array) `image` and writes an OME-Zarr
    label image with levels that match the image's: into the image, as IMAGE/labels/NAME,
    without `output`; else `output`, an OME-Zarr image of its own (a copy of the image and
    OUTPUT/labels/NAME). Returns the path written: IMAGE/labels/NAME or `output`.

    As plan_file (`channel_axis` and `grey` as there), then FileSegmentation.run on the scheduler at `scheduler` or on a
    LocalCluster of at most `workers`. A run that stopped part way resumes; an earlier complete
    output (or label image of that name) is replaced only once the new one is complete.
    Raises ClusterError for a cluster that cannot run it, ValueError and TypeError for an
    image or options it cannot take.
    """
    planned = plan_file(
        image, output, chunks=chunks, name=name, channel_axis=channel_axis, grey=grey, **segment_options
    )
    return planned.run(Where(scheduler=scheduler, workers=workers, progress=progress))


def _chunk_shape(chunks: Any, ndim: int) -> tuple:
    sizes = tuple(chunks) if not isinstance(chunks, int) else (chunks,)
    sizes = sizes * ndim if len(sizes) == 1 else sizes  # one size for every axis
    if len(sizes) != ndim:
        raise ValueError(f"chunks must give one size, or one for each of the image's {ndim} axes, not {len(sizes)}")
    if any(isinstance(size, bool) or not isinstance(size, int) or size < 1 for size in sizes):
        raise ValueError(f"chunk sizes must be positive whole numbers, not {chunks!r}")
    return sizes
