"""A node of the stitch's tree whose input a worker cannot hold stops the run with a clear
error before that input is gathered, on one machine's scheduler and on a cluster."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")

from zub_srm_dask import cluster, stitch_tree  # noqa: E402

# 8 × 8 chunks: the root's children are inner nodes, whose parts depend on the data.
IMAGE = np.random.default_rng(0).integers(0, 256, (256, 256)).astype(np.uint8)
CHUNKS = 32


@pytest.mark.parametrize(
    "sizes, limit, fails",
    [
        ([10, 20], None, False),  # off a worker: unchecked
        ([2**20] * 4, cluster.WORKER_BASE_BYTES + stitch_tree.node_memory(2**22), False),
        ([2**20] * 4, cluster.WORKER_BASE_BYTES + stitch_tree.node_memory(2**22) - 1, True),
        ([], cluster.WORKER_BASE_BYTES, False),
    ],
    ids=["no limit", "just fits", "a byte over", "nothing given"],
)
def test_a_nodes_input_is_checked_against_the_workers_memory(sizes, limit, fails):
    box = stitch_tree.StitchTree((8, 8)).boxes[0]
    if fails:
        with pytest.raises(stitch_tree.StitchNodeTooLarge, match=r"chunks \(0, 0\) to \(7, 7\) would be given"):
            stitch_tree.checked_input(box, sizes, limit)
    else:
        assert stitch_tree.checked_input(box, sizes, limit) == sum(sizes)


def test_a_root_too_large_fails_before_its_walk_and_a_root_that_fits_is_walked(monkeypatch):
    walked = []
    node_up = stitch_tree.node_up

    def recording(box, *arguments):
        walked.append(box.node)
        return node_up(box, *arguments)

    monkeypatch.setattr(stitch_tree, "node_up", recording)
    zub_srm_dask.segment(da.from_array(IMAGE, chunks=CHUNKS), 32.0).compute(scheduler="sync")
    assert 0 in walked
    # A worker that holds just its own footprint: the root's input, a few kB, is too much.
    monkeypatch.setattr(stitch_tree, "worker_memory_limit", lambda: cluster.WORKER_BASE_BYTES + 1)
    walked.clear()
    with pytest.raises(stitch_tree.StitchNodeTooLarge, match="more than a worker of"):
        zub_srm_dask.segment(da.from_array(IMAGE, chunks=CHUNKS), 32.0).compute(scheduler="sync")
    assert 0 not in walked


@pytest.mark.plain_allocator  # under AddressSanitizer a worker this small is killed for its own footprint
def test_on_a_cluster_the_run_stops_with_the_check_as_its_error():
    pytest.importorskip("dask.distributed")
    # Workers that plan for their footprint and little more: the root's input does not fit.
    size = cluster.ClusterSize(1, cluster.WORKER_BASE_BYTES + 2**16)
    labels = zub_srm_dask.segment(da.from_array(IMAGE, chunks=CHUNKS), 32.0)
    with cluster.local_cluster(size, memory_limit=size.memory_limit) as client:
        runner = cluster.Runner(client, progress=False, worker_timeout=60)
        with pytest.raises(cluster.ClusterError, match="the stitch's node over chunks"):
            runner.compute(labels)
