"""The memory a worker is sized by (zub_srm_dask.cluster.worker_bytes) against a worker's
measured peak: for blocks read from a store, and for blocks cut from an array computed by
Dask, whose tasks take the chunks they reach into whole."""

import tempfile

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
pytest.importorskip("dask.distributed")
zarr = pytest.importorskip("zarr")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from zub_srm_dask import cluster  # noqa: E402

# Chunks of 128³ uint16 and a small halo: a block's task takes 27 chunks of 4 MB to cut a
# block of 6 MB, so that what a computed array's task holds shows.
CHUNK, HALO = 128, 8
# The measured difference of the peaks against the model's, as a share of the model's.
MARGIN = (0.75, 1.5)


def worker_peak_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("sizing")


def stored(folder, grid):
    """A zarr array of `grid`³ chunks of CHUNK³ on disk."""
    path = folder / f"image-{grid}.zarr"
    if path.exists():
        return zarr.open_array(str(path), mode="r")
    rng = np.random.default_rng(0)
    array = zarr.create_array(str(path), shape=(grid * CHUNK,) * 3, chunks=(CHUNK,) * 3, dtype=np.uint16)
    for index in np.ndindex(*(grid,) * 3):
        region = tuple(slice(i * CHUNK, (i + 1) * CHUNK) for i in index)
        array[region] = rng.integers(20000, 20400, (CHUNK,) * 3, dtype=np.uint16)
    return array


SOURCES = {
    "store": lambda array: da.from_zarr(array),
    "computed": lambda array: da.from_zarr(array).map_blocks(np.copy),
}


def measured(array):
    """A fresh worker's peak over the numbering graph and then the labels graph of `array`
    (as the OME-Zarr writer runs them), and the segmentation planned."""
    planned = zub_srm_dask.prepare(array, 32.0, halo=HALO)
    with cluster.local_cluster(cluster.ClusterSize(1, 4 * 2**30)) as client, tempfile.TemporaryDirectory() as kept:
        numbering = client.compute(planned.numbering(kept)).result(timeout=600)
        client.compute(planned.labels_from(numbering).max()).result(timeout=600)
        return max(client.run(worker_peak_bytes).values()), planned


def model(planned):
    """What one worker is sized by: its blocks and, for a computed array, the chunks held."""
    computed = cluster.computed_source(planned)
    held = computed.held_bytes if computed else 0
    return cluster.worker_bytes(cluster.block_voxels(planned), 2, computed=computed), held


@pytest.mark.plain_allocator  # AddressSanitizer's shadow memory and quarantine are no part of the model
def test_a_computed_arrays_blocks_hold_the_chunks_they_reach_into(folder):
    # 3³ chunks: every chunk is one the middle block's task takes.
    store_peak, store_plan = measured(SOURCES["store"](stored(folder, 3)))
    computed_peak, computed_plan = measured(SOURCES["computed"](stored(folder, 3)))
    modelled = model(computed_plan)[0] - model(store_plan)[0]
    assert modelled > 0
    low, high = MARGIN
    assert low * modelled <= computed_peak - store_peak <= high * modelled


@pytest.mark.plain_allocator  # AddressSanitizer's shadow memory and quarantine are no part of the model
@pytest.mark.parametrize("grid", [3, 4])
@pytest.mark.parametrize("source", SOURCES)
def test_a_workers_peak_is_within_what_it_is_sized_by(folder, source, grid):
    peak, planned = measured(SOURCES[source](stored(folder, grid)))
    need, held = model(planned)
    assert peak <= need + held


def test_the_cluster_is_sized_for_the_chunks_of_a_computed_array_that_it_holds():
    need = cluster.worker_bytes(64**3, 2, computed=cluster.ComputedSource(3 * 64**3, 0))
    assert need == cluster.worker_bytes(64**3, 2) + 2 * 64**3 * 2
    held = cluster.ComputedSource(3 * 64**3, 2 * need)
    assert cluster.size_cluster(64**3, 2, memory=5 * need, cores=8, computed=held).workers == 3
    with pytest.warns(cluster.ComputedSourceSpills, match="will spill it to disk"):
        assert cluster.size_cluster(64**3, 2, memory=2 * need, cores=8, computed=held).workers == 2
    with pytest.raises(cluster.ClusterError, match="one worker needs"):
        cluster.size_cluster(64**3, 2, memory=need - 1, computed=held)
