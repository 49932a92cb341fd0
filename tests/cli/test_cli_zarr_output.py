"""`zub-srm segment IMAGE.zarr -o LABELS.zarr --scheduler ADDRESS` with paths relative to the
command's folder, on a cluster whose workers run in another folder."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from cli_support import run

zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr.writer")
pytest.importorskip("dask.distributed")
da = pytest.importorskip("dask.array")
zub_srm_dask = pytest.importorskip("zub_srm_dask")


@pytest.fixture
def cluster_elsewhere(tmp_path):
    """The address of a scheduler and one worker on 127.0.0.1, both started in a folder of
    their own; stopped at the end."""
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    address_file = elsewhere / "scheduler.json"
    common = ["--no-dashboard", "--scheduler-file", str(address_file)]
    processes = [
        subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", *common],
            cwd=elsewhere,
            start_new_session=True,
            stderr=subprocess.DEVNULL,
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists():
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)
        time.sleep(0.2)  # written whole
        worker = [sys.executable, "-m", "distributed.cli.dask_worker", "--nthreads", "1", "--host", "127.0.0.1"]
        processes.append(
            subprocess.Popen([*worker, *common], cwd=elsewhere, start_new_session=True, stderr=subprocess.DEVNULL)
        )
        import json

        yield json.loads(address_file.read_text())["address"]
    finally:
        for process in processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=30)


@pytest.mark.parametrize("absolute_output", [False, True], ids=["relative output", "absolute output"])
def test_relative_paths_on_a_cluster_elsewhere_give_the_labels(
    tmp_path, monkeypatch, capsys, cluster_elsewhere, absolute_output
):
    rng = np.random.default_rng(3)
    image = (np.indices((16, 64, 64)).sum(axis=0) // 24 % 3 * 70 + rng.normal(40, 8, (16, 64, 64))).astype(np.uint8)
    folder = tmp_path / "work"
    folder.mkdir()
    array = zarr.create_array(str(folder / "in.zarr"), shape=image.shape, chunks=(8, 32, 32), dtype=np.uint8)
    array[...] = image
    monkeypatch.chdir(folder)
    output = folder / "out.zarr" if absolute_output else "out.zarr"
    arguments = ["segment", "in.zarr", "-o", output, "--scheduler", cluster_elsewhere, "--wait-for-workers", "60"]
    status, _, err = run(capsys, *arguments)
    assert status == 0, err
    labels = zarr.open_array(str(folder / "out.zarr" / "labels" / "segmentation" / "0"), mode="r")[...]
    expected = zub_srm_dask.segment(da.from_array(image, chunks=(8, 32, 32))).compute(scheduler="sync")
    np.testing.assert_array_equal(labels, expected)
    assert expected.max() > 1
    assert not (tmp_path / "elsewhere" / "in.zarr").exists() and not (tmp_path / "elsewhere" / "out.zarr").exists()
