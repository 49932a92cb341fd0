"""Chunked segmentation (zub_srm_dask): the block kernel against the reference model, the
stitched labels' promises, laziness, the schedulers, OME-Zarr in and out, and failures."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from srm_reference import DEFAULT_OPTIONS, ReferenceSRM

import zub_srm

da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")
ndimage = pytest.importorskip("scipy.ndimage")


def noisy_steps(shape, dtype, seed=0):
    """Regions of a few grey levels with noise, scaled to the dtype."""
    rng = np.random.default_rng(seed)
    steps = np.zeros(shape)
    for axis, extent in enumerate(shape):
        coordinate = np.arange(extent).reshape([-1 if a == axis else 1 for a in range(len(shape))])
        steps = steps + 40 * ((coordinate * 3) // max(extent, 1) % 2)
    picture = np.clip(60 + steps + rng.normal(0, 12, shape), 0, 255)
    scale = {np.uint8: 1, np.uint16: 257, np.uint32: 16843009}[dtype]
    return (np.rint(picture).astype(np.uint64) * scale).astype(dtype)


def connected_labels(labels):
    """Each label one connected region (4/6-neighbours): as many components as labels."""
    count = 0
    for label in range(1, int(labels.max()) + 1):
        count += ndimage.label(labels == label)[1]
    return count == labels.max()


# ---- the block kernel ----


def block_of(image, core, halo_low, halo_high, min_size=1, Q=32.0):
    """zub_srm._segment_block on image[block], `core` a tuple of slices of the image."""
    block = tuple(slice(c.start - lo, c.stop + hi) for c, lo, hi in zip(core, halo_low, halo_high))
    resolved = zub_srm._segment_options(image, Q, min_size=min_size)
    return block, zub_srm._segment_block(
        np.ascontiguousarray(image[block]),
        core_start=tuple(halo_low),
        core_shape=tuple(c.stop - c.start for c in core),
        block_origin=tuple(b.start for b in block),
        array_shape=image.shape,
        low_neighbours=tuple(c.start > 0 for c in core),
        high_neighbours=tuple(c.stop < n for c, n in zip(core, image.shape)),
        **resolved,
    )


@pytest.mark.parametrize("shape, dtype", [((9, 11), np.uint8), ((5, 6, 7), np.uint16), ((8, 9), np.uint32)])
def test_block_walk_is_the_reference_walk_with_the_arrays_pixel_count(shape, dtype):
    image = noisy_steps(shape, dtype)
    whole = tuple(slice(0, n) for n in shape)
    _, result = block_of(image, whole, (0,) * len(shape), (0,) * len(shape))
    # One block that is the whole array: segment()'s labels.
    np.testing.assert_array_equal(result["labels"], zub_srm.segment(image))
    # A block of a larger array tests with the array's pixel count.
    larger = np.concatenate([image, image], axis=0)
    core = tuple(slice(0, n) for n in shape)
    _, part = block_of(larger, core, (0,) * len(shape), (0,) * len(shape))
    reference = ReferenceSRM(image, 32.0, DEFAULT_OPTIONS, assumed_pixel_count=larger.size)
    reference.segment()
    np.testing.assert_array_equal(part["labels"], reference.labels())


def test_block_records_the_walk_across_its_faces():
    image = noisy_steps((12, 14), np.uint8, seed=3)
    core = (slice(4, 8), slice(5, 10))
    block, result = block_of(image, core, (2, 2), (2, 3))
    reference = ReferenceSRM(image[block], 32.0, DEFAULT_OPTIONS, assumed_pixel_count=image.size)
    reference.segment()
    regions = reference.labels()
    inner = tuple(slice(2, 2 + (c.stop - c.start)) for c in core)
    # The chunk's labels: the connected pieces, within the chunk, of the block's regions.
    pieces, _ = ndimage.label(np.ones_like(regions[inner]))
    expected = np.zeros_like(regions[inner])
    for region in np.unique(regions[inner]):
        parts, count = ndimage.label(regions[inner] == region)
        for part in range(1, count + 1):
            expected[parts == part] = expected.max() + 1
    assert result["region_count"] == expected.max()
    assert len(np.unique(result["labels"] * 1000 + expected)) == expected.max()
    faces = {(face["axis"], face["high"]): face for face in result["faces"]}
    assert set(faces) == {(0, False), (0, True), (1, False), (1, True)}
    high_rows = faces[(0, True)]
    own = regions[inner][-1, :]
    beyond = regions[inner[0].stop, inner[1]]
    np.testing.assert_array_equal(high_rows["joined"], own == beyond)
    np.testing.assert_array_equal(high_rows["values"], image[core][-1, :])
    np.testing.assert_array_equal(
        high_rows["codes"],
        (np.ravel_multi_index((np.full(5, 7), np.arange(5, 10)), image.shape) * 2 + 1).astype(np.uint64),
    )


# ---- the stitched labels ----


@pytest.mark.parametrize(
    "shape, dtype, min_size",
    [((40, 50), np.uint8, 1), ((40, 50), np.uint16, 12), ((12, 14, 16), np.uint32, 1), ((12, 14, 16), np.uint8, 9)],
)
def test_one_chunk_is_segment(shape, dtype, min_size):
    image = noisy_steps(shape, dtype)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=-1), min_size=min_size)
    assert labels.dtype == np.int32
    np.testing.assert_array_equal(labels.compute(scheduler="sync"), zub_srm.segment(image, min_size=min_size))


@pytest.mark.parametrize(
    "shape, chunks, dtype, halo, rule, min_size",
    [
        ((45, 52), (16, 20), np.uint8, 32, None, 1),
        ((45, 52), (16, 20), np.uint16, 0, None, 10),
        ((45, 52), (7, 30), np.uint32, 4, "both", 1),
        ((17, 19, 23), (8, 8, 10), np.uint8, 3, "either", 5),
        ((17, 19, 23), (6, 19, 9), np.uint16, 32, "test", 1),
        ((17, 19, 23), (10, 7, 8), np.uint32, 2, None, 1),
    ],
)
def test_labels_are_consecutive_connected_and_deterministic(shape, chunks, dtype, halo, rule, min_size):
    image = noisy_steps(shape, dtype, seed=1)
    array = da.from_array(image, chunks=chunks)
    labels = zub_srm_dask.segment(array, halo=halo, face_rule=rule, min_size=min_size)
    assert labels.chunks == array.chunks
    first = labels.compute(scheduler="threads")
    assert np.array_equal(np.unique(first), np.arange(1, first.max() + 1))
    assert connected_labels(first)
    if min_size > 1:
        assert np.bincount(first.ravel())[1:].min() >= min_size
    np.testing.assert_array_equal(first, labels.compute(scheduler="sync"))
    np.testing.assert_array_equal(
        first,
        zub_srm_dask.segment(array, halo=halo, face_rule=rule, min_size=min_size, keep_first_pass=False).compute(
            scheduler="sync"
        ),
    )


def unaligned(value):
    """`value` with each array in it copied to a buffer at an odd address, as Dask's
    deserialisation can hand arrays over."""
    if isinstance(value, np.ndarray) and value.dtype.itemsize > 1:
        buffer = np.empty(value.nbytes + 1, np.uint8)[1:]
        copy = buffer.view(value.dtype).reshape(value.shape)
        copy[...] = value
        assert not copy.flags.aligned or not copy.size
        return copy
    if isinstance(value, dict):
        return {key: unaligned(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(unaligned(item) for item in value)
    return value


def test_kernels_read_unaligned_arrays(monkeypatch):
    image = noisy_steps((40, 36), np.uint16, seed=3)
    array = da.from_array(image, chunks=(20, 18))
    expected = zub_srm_dask.segment(array, min_size=5).compute(scheduler="sync")
    for name in ("_segment_block", "_face_edges", "_stitch_faces"):
        kernel = getattr(zub_srm, name)
        monkeypatch.setattr(
            zub_srm, name, lambda *args, kernel=kernel, **kwargs: kernel(*unaligned(args), **unaligned(kwargs))
        )
    np.testing.assert_array_equal(zub_srm_dask.segment(array, min_size=5).compute(scheduler="sync"), expected)


def test_min_size_counts_the_stitched_region():
    image = np.full((40, 40), 50, np.uint8)
    image[18:22, :] = 200  # a bar of 160 pixels, 40 in each chunk
    image[9:11, 9:11] = 120  # a speck of 4 pixels at the corner of four chunks
    labels = zub_srm_dask.segment(da.from_array(image, chunks=10), min_size=100).compute(scheduler="sync")
    bar = np.unique(labels[18:22, :])
    assert len(bar) == 1 and bar[0] not in labels[:18] and bar[0] not in labels[22:]
    assert np.bincount(labels.ravel())[1:].min() >= 100
    assert connected_labels(labels)


def test_nothing_is_computed_until_asked():
    reads = []

    def chunk(block_info=None):
        reads.append(block_info[None]["chunk-location"])
        return noisy_steps(block_info[None]["chunk-shape"], np.uint8)

    array = da.map_blocks(chunk, dtype=np.uint8, chunks=((10, 10), (12, 8)), meta=np.empty((0, 0), np.uint8))
    labels = zub_srm_dask.segment(array, Q=64)
    assert reads == [] and labels.shape == (20, 20)
    labels.compute(scheduler="sync")
    assert reads


@pytest.mark.parametrize(
    "arguments, keywords",
    [
        ((), {"Q": 0}),
        ((), {"levels": 1}),
        ((), {"statistical_levels": True}),
        ((), {"min_size": 0}),
        ((), {"colour": 1}),
        ((1.0, 2.0), {}),
    ],
)
def test_arguments_are_checked_as_segment_checks_them(arguments, keywords):
    image = noisy_steps((6, 7), np.uint8)
    with pytest.raises(Exception) as expected:
        zub_srm.segment(image, *arguments, **keywords)
    with pytest.raises(type(expected.value), match=str(expected.value).replace("(", r"\(").replace(")", r"\)")):
        zub_srm_dask.segment(da.from_array(image), *arguments, **keywords)


@pytest.mark.parametrize(
    "image", [np.zeros((4, 4), np.int64), np.zeros((3, 3, 3, 3), np.uint8), np.zeros((5, 5, 3), np.uint8)]
)
def test_images_are_refused_as_segment_refuses_them(image):
    with pytest.raises(Exception) as expected:
        zub_srm.segment(image)
    with pytest.raises(type(expected.value)) as chunked:
        zub_srm_dask.segment(da.from_array(image))
    assert str(chunked.value) == str(expected.value)


def test_segment_refuses_a_dask_array():
    with pytest.raises(TypeError, match="zub_srm_dask.segment"):
        zub_srm.segment(da.zeros((4, 4), dtype=np.uint8))


@pytest.mark.parametrize(
    "columns, dtype",
    [(2**15 - 1, np.int32), (2**15 + 1, np.uint32), (2**16 - 1, np.uint32), (2**16 + 1, np.int64)],
)
def test_labels_are_64_bit_past_32_bit_pixel_counts(columns, dtype):
    # 2**16 rows: the pixel count either side of 2**31 and of 2**32.
    huge = da.zeros((2**16, columns), dtype=np.uint8, chunks=(2**14, 2**14))
    assert zub_srm_dask.segment(huge).dtype == dtype


# ---- distributed ----


@pytest.fixture
def distributed_client():
    distributed = pytest.importorskip("dask.distributed")
    from zub_srm_dask import cluster

    with cluster.local_cluster(cluster.ClusterSize(2, 2**30)) as client:
        yield distributed, client


def test_distributed_run_equals_threaded_run(distributed_client):
    from zub_srm_dask import cluster

    _, client = distributed_client
    image = noisy_steps((20, 22, 24), np.uint16, seed=2)
    labels = zub_srm_dask.segment(da.from_array(image, chunks=(10, 11, 12)), min_size=4)
    result = cluster.Runner(client, progress=False).compute(labels)
    np.testing.assert_array_equal(result, labels.compute(scheduler="threads"))


def _kill_own_worker():
    os.kill(os.getpid(), signal.SIGKILL)


def test_a_lost_worker_is_reported(distributed_client):
    import dask

    from zub_srm_dask import cluster

    _, client = distributed_client
    dying = da.from_delayed(dask.delayed(_kill_own_worker, pure=False)(), shape=(4, 4), dtype=np.uint8)
    with pytest.raises(cluster.ClusterError, match="worker died"):
        cluster.Runner(client, progress=False).compute(zub_srm_dask.segment(dying))


def test_no_workers_and_no_scheduler_are_reported():
    pytest.importorskip("dask.distributed")
    from zub_srm_dask import cluster

    with cluster.local_cluster(cluster.ClusterSize(0, 2**30)) as client:
        with pytest.raises(cluster.ClusterError, match="has no workers"):
            cluster.Runner(client, progress=False, worker_timeout=0.5).compute(da.zeros(3))
    with pytest.raises(cluster.ClusterError, match="cannot reach"):
        with cluster.connect("tcp://127.0.0.1:9", timeout=0.5):
            pass


def test_clusters_are_sized_to_memory():
    from zub_srm_dask import cluster

    need = cluster.worker_bytes(64**3, 2)
    assert cluster.size_cluster(64**3, 2, memory=3 * need, cores=8).workers == 3
    assert cluster.size_cluster(64**3, 2, memory=100 * need, cores=8).workers == 8
    with pytest.raises(cluster.ClusterError, match="smaller chunks"):
        cluster.size_cluster(64**3, 2, memory=need // 2)


# ---- failures mid-run: each chunk of these clusters marks its start and takes a moment ----

SLOW_CHUNKS = Path(__file__).resolve().parents[1] / "slow_chunks.py"
LONE_SCHEDULER = f"""
import os, sys, time
from pathlib import Path
sys.path.insert(0, {str(SLOW_CHUNKS.parent)!r})
import slow_chunks  # this process's chunks are marked and slow
from dask.distributed import LocalCluster
settings = dict(n_workers=1, threads_per_worker=1, processes=False, protocol="tcp", dashboard_address=":0")
with LocalCluster(**settings) as cluster:
    address = Path(sys.argv[1])
    address.with_suffix(".tmp").write_text(cluster.scheduler_address)
    os.replace(address.with_suffix(".tmp"), address)
    while True:
        time.sleep(1)
"""


def first_mark(folder, timeout=60.0):
    """The process id of the first worker that started a chunk, once one has."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        marks = sorted(folder.iterdir())
        if marks:
            return int(marks[0].name.split("-")[0])
        time.sleep(0.02)
    raise TimeoutError(f"no chunk started within {timeout:g} s")


def at_first_chunk(folder, act):
    """Runs act(pid of the worker) once a chunk has started, in a thread of its own."""
    thread = threading.Thread(target=lambda: act(first_mark(folder)), daemon=True)
    thread.start()
    return thread


@pytest.fixture
def marks(tmp_path, monkeypatch):
    folder = tmp_path / "marks"
    folder.mkdir()
    monkeypatch.setenv("ZUB_SRM_TEST_MARKS", str(folder))
    return folder


@pytest.fixture
def image_on_disk(tmp_path):
    """A zarr array of 8 chunks, and the labels a threaded run gives it."""
    pytest.importorskip("zarr")
    image = noisy_steps((24, 40, 40), np.uint8, seed=5)
    path = tmp_path / "image.zarr"
    da.from_array(image, chunks=(12, 20, 20)).to_zarr(str(path))
    return path, zub_srm_dask.segment(da.from_array(image, chunks=(12, 20, 20))).compute(scheduler="threads")


@pytest.fixture
def lone_scheduler(tmp_path, marks):
    """The address of a scheduler with one worker in a process (and session) of its own, which
    the test may stop or kill, and the process."""
    pytest.importorskip("dask.distributed")
    address = tmp_path / "address"
    process = subprocess.Popen([sys.executable, "-c", LONE_SCHEDULER, str(address)], start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not address.exists():
            assert process.poll() is None and time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)
        yield address.read_text(), process
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=30)


@pytest.mark.parametrize(
    "how, message",
    [
        (signal.SIGKILL, r"^lost the connection to the Dask scheduler"),
        # Stopped, it keeps its connections open and cancels nothing: only the looks tell.
        (signal.SIGSTOP, r"^lost the Dask scheduler at tcp://.*: it answered nothing for 2 s$"),
    ],
    ids=["killed", "stopped"],
)
def test_losing_the_scheduler_mid_run_is_reported_and_the_earlier_output_kept(
    tmp_path, image_on_disk, lone_scheduler, marks, monkeypatch, how, message
):
    from zub_srm_dask import cluster, files

    monkeypatch.setattr(cluster, "SCHEDULER_SILENCE", 2.0)
    address, process = lone_scheduler
    output = tmp_path / "labels.zarr"
    output.mkdir()
    (output / "earlier").write_text("a complete earlier output")
    at_first_chunk(marks, lambda _: os.killpg(process.pid, how))
    started = time.monotonic()
    with pytest.raises(cluster.ClusterError, match=message):
        files.segment_file(image_on_disk[0], output, scheduler=address, progress=False)
    assert time.monotonic() - started < 40  # the looks and the client's close are each bounded
    assert (output / "earlier").read_text() == "a complete earlier output"


def test_a_worker_killed_mid_run_is_replaced_or_reported_within_a_bound(tmp_path, image_on_disk, marks, monkeypatch):
    pytest.importorskip("dask.distributed")
    zarr = pytest.importorskip("zarr")
    from zub_srm_dask import cluster, files

    # Dask computes again what the killed worker held, unless the worker fetching from it waits
    # on it for good: then the stall bound ends the run.
    monkeypatch.setattr(cluster, "STALL_AFTER_LOST_WORKER", 3.0)
    path, expected = image_on_disk
    output = tmp_path / "labels.zarr"
    output.mkdir()
    (output / "earlier").write_text("a complete earlier output")
    killed = []
    with cluster.local_cluster(cluster.ClusterSize(2, 2**30), preload=[str(SLOW_CHUNKS)]) as client:
        at_first_chunk(marks, lambda pid: (killed.append(pid), os.kill(pid, signal.SIGKILL)))
        started = time.monotonic()
        try:
            files.segment_file(path, output, scheduler=client.scheduler.address, progress=False)
        except cluster.ClusterError as error:
            assert str(error).startswith("a Dask worker was lost mid-run and no task has ended in the 3 s since")
            assert (output / "earlier").read_text() == "a complete earlier output"
        else:
            labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")
            np.testing.assert_array_equal(labels[...], expected)
        assert time.monotonic() - started < 60
    assert killed


# ---- OME-Zarr ----


def test_ome_zarr_round_trip_and_resume(tmp_path):
    pytest.importorskip("zarr")
    writer = pytest.importorskip("ome_zarr.writer")
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Label, Reader

    from zub_srm_dask import ome_zarr, zarr_input

    image = noisy_steps((8, 24, 20), np.uint8, seed=4)
    writer.write_image(
        image,
        str(tmp_path / "image.zarr"),
        axes="zyx",
        scale_factors=[{"z": 1, "y": 2, "x": 2}],
        storage_options={"chunks": (4, 12, 10)},
    )
    source = zarr_input.read_image(tmp_path / "image.zarr")
    assert source.axes == ("z", "y", "x") and source.level_factors == ((1, 1, 1), (1, 2, 2))
    segmentation = zub_srm_dask.prepare(source.array, halo=4)
    target = ome_zarr.label_image_for(source, tmp_path / "labels.zarr")
    expected = segmentation.labels().compute(scheduler="sync")

    (tmp_path / "labels.zarr").mkdir()
    (tmp_path / "labels.zarr" / "earlier").write_text("a complete earlier output")
    calls = []

    def fail_after_numbering(collections):
        calls.append(len(collections))
        if len(calls) > 1:
            raise RuntimeError("stopped")
        import dask

        return dask.compute(*collections)

    with pytest.raises(RuntimeError, match="stopped"):
        ome_zarr.write_label_image(
            segmentation.numbering, segmentation.labels_from, target, segmentation.identity(), run=fail_after_numbering
        )
    assert (tmp_path / "labels.zarr" / "earlier").exists()
    resumed = []

    def counting(collections):
        import dask

        resumed.append(len(collections))
        return dask.compute(*collections)

    ome_zarr.write_label_image(
        segmentation.numbering, segmentation.labels_from, target, segmentation.identity(), run=counting
    )
    # The numbering was kept: the level-0 chunks, then level 1.
    assert resumed == [len(np.ones(segmentation.array.numblocks).ravel()), 1]
    assert not (tmp_path / "labels.zarr" / "earlier").exists()

    nodes = list(Reader(parse_url(str(tmp_path / "labels.zarr" / "labels" / "segmentation")))())
    (label_node,) = [node for node in nodes if any(isinstance(spec, Label) for spec in node.specs)]
    assert len(label_node.data) == 2
    np.testing.assert_array_equal(np.asarray(label_node.data[0]), expected)
    np.testing.assert_array_equal(np.asarray(label_node.data[1]), expected[:, ::2, ::2])


@pytest.mark.parametrize("kept", [b"not a numbering", "object arrays"])
def test_a_kept_numbering_that_does_not_read_is_computed_again(tmp_path, kept):
    zarr = pytest.importorskip("zarr")
    from zub_srm_dask import ome_zarr

    image = noisy_steps((16, 20), np.uint8, seed=2)
    segmentation = zub_srm_dask.prepare(da.from_array(image, chunks=(8, 10)), halo=4)
    target = ome_zarr.LabelImage(tmp_path / "labels.zarr", axes=("y", "x"), level_factors=((1, 1),))
    partial = target.output.with_name(f"{target.partial_prefix}kept")
    partial.mkdir()
    (partial / ome_zarr.STATE_FILE).write_text(json.dumps({"identity": "run"}))
    numbering_file = partial / ome_zarr.NUMBERING_FILE
    if isinstance(kept, bytes):
        numbering_file.write_bytes(kept)
    else:  # what unpickling would run is never loaded
        np.savez(numbering_file, count=np.int64(1), **{"0/labels": np.array([object()], dtype=object)})
    ome_zarr.write_label_image(segmentation.numbering, segmentation.labels_from, target, "run")
    written = zarr.open_array(str(target.level_path(target.output, 0)))[...]
    np.testing.assert_array_equal(written, segmentation.labels().compute(scheduler="sync"))
