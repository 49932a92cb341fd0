"""A small image on disk is segmented in this process's threads, without starting a
LocalCluster (whose start and transfers doubled the time of a 256³ volume); a larger one, or
one given a scheduler, on the cluster as before. Either way, the same labels."""

import numpy as np
import pytest
from cli_support import blobs

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask.distributed")
from zub_srm_dask import cluster, files  # noqa: E402


def labels_of(output):
    return zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")[...]


def test_a_small_image_runs_in_threads_and_a_larger_one_on_the_cluster(tmp_path, monkeypatch):
    image = blobs((24, 40), np.uint8)
    array = zarr.create_array(str(tmp_path / "in.zarr"), shape=image.shape, chunks=(12, 20), dtype=image.dtype)
    array[...] = image
    started = []
    local_cluster = cluster.local_cluster

    def counted(*args, **kwargs):
        started.append(args)
        return local_cluster(*args, **kwargs)

    monkeypatch.setattr(cluster, "local_cluster", counted)
    files.segment_file(tmp_path / "in.zarr", tmp_path / "threads.zarr", workers=2, progress=False)
    assert started == []
    monkeypatch.setattr(files, "THREADED_MOST_PIXELS", image.size - 1)
    files.segment_file(tmp_path / "in.zarr", tmp_path / "cluster.zarr", workers=2, progress=False)
    assert len(started) == 1
    np.testing.assert_array_equal(labels_of(tmp_path / "threads.zarr"), labels_of(tmp_path / "cluster.zarr"))
