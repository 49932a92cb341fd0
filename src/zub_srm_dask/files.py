"""One call from an image on disk to a label image on disk: what ``zub-srm segment IMAGE.zarr
-o LABELS.zarr`` runs."""

from __future__ import annotations

from contextlib import ExitStack
from pathlib import Path
from typing import Any, Optional, Sequence

from . import cluster, ome_zarr
from .chunked import prepare


def segment_file(
    image: Any,
    output: Any,
    *,
    chunks: Optional[Sequence[int]] = None,
    scheduler: Optional[str] = None,
    workers: Optional[int] = None,
    progress: bool = True,
    name: str = "segmentation",
    **segment_options: Any,
) -> Path:
    """Segments level 0 of the OME-Zarr image (or zarr array) `image` and writes the OME-Zarr
    label image OUTPUT/labels/NAME, with as many levels as the image; returns `output`.

    `chunks` rechunks the image first (default: the image's own chunks). On the Dask scheduler
    at `scheduler`, or else on a LocalCluster of single-threaded workers sized to this
    machine's memory (at most `workers`). `segment_options` are those of
    zub_srm_dask.segment (Q, levels, statistical_levels, min_size, channel_axis, halo,
    face_rule). A run that stopped part way resumes; an earlier complete output is replaced
    only once the new one is complete. Raises ClusterError for a cluster that cannot run it,
    ValueError and TypeError for an image or options it cannot take.
    """
    source = ome_zarr.read_image(image)
    array = source.array if chunks is None else source.array.rechunk(tuple(chunks))
    segmentation = prepare(array, **segment_options)
    target = ome_zarr.label_image_for(source, output, name=name)
    with ExitStack() as stack:
        if scheduler is not None:
            client = stack.enter_context(cluster.connect(scheduler))
        else:
            size = cluster.size_cluster(cluster.block_voxels(segmentation), array.dtype.itemsize)
            if workers is not None:
                size = cluster.ClusterSize(min(size.workers, workers), size.memory_limit)
            client = stack.enter_context(cluster.local_cluster(size))
        runner = cluster.Runner(client, progress=progress)
        return ome_zarr.write_label_image(
            segmentation.numbering,
            segmentation.labels_from,
            target,
            f"{Path(image).absolute()}|{segmentation.identity()}",
            run=runner,
        )
