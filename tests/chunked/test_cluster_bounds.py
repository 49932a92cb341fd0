"""Runs on a Dask cluster end within bounds and say what happened: a scheduler stopped before
the run, the last worker killed mid-run, a worker stopped mid-run (the run completes on the
other), an OSError inside a task; and the local cluster listens on this machine only."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import dask.array as da
import numpy as np
import pytest
from cli_support import blobs, command, hooked_environment, save

import zub_srm_dask

distributed = pytest.importorskip("dask.distributed")
zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr.writer")  # imported here, where what it warns of is no error

from zub_srm_dask import cluster, files  # noqa: E402

TESTS = Path(__file__).resolve().parents[1]
LOCALHOST = "127.0.0.1"
# A worker whose chunks are marked and slow (tests/slow_chunks.py), imported once in the
# worker's own process.
SLOW_WORKER = (
    f"import sys; sys.path.insert(0, {str(TESTS)!r}); import slow_chunks; "
    "from distributed.cli.dask_worker import main; main()"
)


def noisy_blocks(shape, seed):
    rng = np.random.default_rng(seed)
    steps = np.kron(rng.integers(0, 4, [size // 12 for size in shape]), np.ones((12, 12, 12)))
    return (steps * 60 + rng.integers(0, 20, shape)).astype(np.uint8)


@pytest.fixture
def image_on_disk(tmp_path):
    """A zarr array of 8 chunks, and the labels a threaded run gives it."""
    image = noisy_blocks((24, 48, 48), seed=7)
    chunks = (12, 24, 24)
    path = tmp_path / "image.zarr"
    da.from_array(image, chunks=chunks).to_zarr(str(path))
    return path, zub_srm_dask.segment(da.from_array(image, chunks=chunks)).compute(scheduler="threads")


class Processes:
    """A scheduler and workers, each in a session of its own on 127.0.0.1, killed at the end."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []
        self.address = None

    def start(self, code, *args, **variables):
        environment = hooked_environment(DASK_TEMPORARY_DIRECTORY=str(self.folder / "dask"), **variables)
        process = subprocess.Popen(
            [sys.executable, "-c", code, *map(str, args)],
            env=environment,
            start_new_session=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.started.append(process)
        return process

    def scheduler(self):
        info = self.folder / "scheduler.json"
        code = "from distributed.cli.dask_scheduler import main; main()"
        process = self.start(code, "--host", LOCALHOST, "--port", 0, "--no-dashboard", "--scheduler-file", info)
        deadline = time.monotonic() + 60
        while not (info.exists() and info.read_text().strip()):
            assert process.poll() is None and time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.05)
        self.address = json.loads(info.read_text())["address"]
        return process

    def workers(self, count, marks, **variables):
        """`count` more workers, once they have joined, with the test hooks and `variables`."""
        options = (self.address, "--nthreads", 1, "--no-nanny", "--no-dashboard")
        started = [self.start(SLOW_WORKER, *options, ZUB_SRM_TEST_MARKS=str(marks), **variables) for _ in range(count)]
        with distributed.Client(self.address, set_as_default=False, timeout=60) as client:
            client.wait_for_workers(len(self.started) - 1, timeout=60)
        return started

    def end(self):
        for process in self.started:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=60)


@pytest.fixture
def processes(tmp_path):
    started = Processes(tmp_path)
    try:
        yield started
    finally:
        started.end()


def first_marked(marks, timeout=60.0):
    """The process id of the first worker that started a chunk, once one has."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = sorted(marks.iterdir())
        if found:
            return int(found[0].name.split("-")[0])
        time.sleep(0.02)
    raise TimeoutError(f"no chunk started within {timeout:g} s")


def ended(process, timeout=120):
    """The standard output and error of `process`, which must end within `timeout` seconds."""
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"the run did not end within {timeout} s")


# ---- a scheduler stopped before the run: the connection and the first calls are bounded ----


@pytest.mark.parametrize("surface", ["segment", "batch"])
def test_a_run_against_a_stopped_scheduler_ends_in_one_line(tmp_path, processes, image_on_disk, surface):
    scheduler = processes.scheduler()
    os.kill(scheduler.pid, signal.SIGSTOP)  # it keeps listening: the system accepts, it never answers
    if surface == "segment":
        arguments = ["segment", image_on_disk[0], "-o", tmp_path / "labels.zarr"]
    else:
        inputs = [save(tmp_path / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("ab")]
        arguments = ["batch", *inputs, "--out-dir", tmp_path / "out"]
    environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    run = subprocess.Popen(
        command(*arguments, "--scheduler", processes.address),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out, err = ended(run)
    assert out == ""
    [line] = err.splitlines()
    assert line.startswith("zub-srm: error: ") and "cannot reach the Dask scheduler at " in line
    assert line.endswith(" s)") and "answered nothing for" in line
    assert run.returncode == (1 if surface == "segment" else 2)
    assert not (tmp_path / "labels.zarr").exists()
    assert not (tmp_path / "out").exists() or not list((tmp_path / "out").iterdir())


# ---- workers lost mid-run: judged by their heartbeats, not by their tasks ----


# The command's wait for a worker, shorter than its default (tests/cli/test_worker_wait.py).
WAIT = ("--wait-for-workers", "10")


def test_the_last_worker_killed_mid_run_ends_the_run_in_one_line(tmp_path, processes, image_on_disk):
    marks = tmp_path / "marks"
    marks.mkdir()
    processes.scheduler()
    [worker] = processes.workers(1, marks)
    output = tmp_path / "labels.zarr"
    output.mkdir()
    (output / "earlier").write_text("a complete earlier output")
    run = subprocess.Popen(
        command("segment", image_on_disk[0], "-o", output, "--force", "--scheduler", processes.address, *WAIT),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert first_marked(marks) == worker.pid
    os.kill(worker.pid, signal.SIGKILL)
    out, err = ended(run)
    assert out == "" and run.returncode == 1
    assert err == (
        f"zub-srm: error: {image_on_disk[0]}: the Dask scheduler at {processes.address} had no worker for {WAIT[1]} s\n"
    )
    assert (output / "earlier").read_text() == "a complete earlier output"


def test_a_worker_stopped_mid_run_is_let_go_and_the_other_completes_the_run(
    tmp_path, processes, image_on_disk, monkeypatch
):
    monkeypatch.setattr(cluster, "WORKER_SILENCE", 3.0)  # at least ten heartbeats' intervals: 5 s
    # Mostly the other worker completes the run at once; once in a while (a transfer from the
    # stopped worker that letting it go does not end) no task ends after: the stall bound ends it.
    monkeypatch.setattr(cluster, "STALL_AFTER_LOST_WORKER", 20.0)
    marks = tmp_path / "marks"
    marks.mkdir()
    processes.scheduler()
    workers = processes.workers(2, marks)
    path, expected = image_on_disk
    output = tmp_path / "labels.zarr"
    stopped = []

    def stop_the_first_to_start():
        pid = first_marked(marks)
        os.kill(pid, signal.SIGSTOP)  # it holds its tasks and results, and answers nothing
        stopped.append(pid)

    threading.Thread(target=stop_the_first_to_start, daemon=True).start()
    started = time.monotonic()
    try:
        files.segment_file(path, output, scheduler=processes.address, progress=False)
    except cluster.Stalled as error:
        assert str(error).startswith("a Dask worker was lost mid-run and no task has ended in the 20 s since")
        assert not output.exists()
    else:
        labels = zarr.open_array(str(output / "labels" / "segmentation" / "0"), mode="r")
        np.testing.assert_array_equal(labels[...], expected)
    assert time.monotonic() - started < 120
    assert stopped and stopped[0] in [worker.pid for worker in workers]


def test_the_last_worker_stopped_mid_run_is_let_go_and_the_run_ends_in_one_line(
    tmp_path, processes, image_on_disk, monkeypatch
):
    monkeypatch.setattr(cluster, "WORKER_SILENCE", 3.0)
    marks = tmp_path / "marks"
    marks.mkdir()
    processes.scheduler()
    processes.workers(1, marks)
    threading.Thread(target=lambda: os.kill(first_marked(marks), signal.SIGSTOP), daemon=True).start()
    told = (
        rf"^the Dask scheduler at {re.escape(processes.address)} had no worker for {cluster.SCHEDULER_TIMEOUT:g} s "
        rf"\(its last, tcp://{re.escape(LOCALHOST)}:\d+, had stopped answering and was let go\)$"
    )
    started = time.monotonic()
    with pytest.raises(cluster.NoWorker, match=told):
        files.segment_file(image_on_disk[0], tmp_path / "labels.zarr", scheduler=processes.address, progress=False)
    assert time.monotonic() - started < 120
    assert not (tmp_path / "labels.zarr").exists()


def test_a_batch_whose_worker_stopped_mid_file_completes_on_the_other(tmp_path, processes):
    marks = tmp_path / "marks"
    marks.mkdir()
    inputs = [save(tmp_path / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("abc")]
    processes.scheduler()
    [held] = processes.workers(1, marks, ZUB_SRM_TEST_HOLD="segment:b.png")  # b waits on it for good
    out = tmp_path / "out"
    run = subprocess.Popen(
        command("batch", *inputs, "--out-dir", out, "--scheduler", processes.address),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while not (marks / str(held.pid)).exists():
        assert run.poll() is None and time.monotonic() < deadline, "b.png was not held"
        time.sleep(0.05)
    processes.workers(1, marks)
    os.kill(held.pid, signal.SIGSTOP)
    out_text, err = ended(run)  # Dask's own bound on a silent worker is five minutes
    assert (run.returncode, out_text, err) == (0, f"segmented 3 of 3 files into {out}\n", "")
    assert sorted(path.name for path in out.iterdir()) == ["a.png", "b.png", "c.png"]


def test_a_worker_that_sends_heartbeats_is_never_let_go():
    hearts = cluster.SilentWorkers(silence=5.0)
    beats = {"tcp://a": 1.0, "tcp://b": 1.0}
    assert hearts.silent(beats, now=0.0) == []
    # b's heartbeat moves on, a's does not: only a is told, once, and only past the bound.
    assert hearts.silent({"tcp://a": 1.0, "tcp://b": 2.0}, now=4.9) == []
    assert hearts.silent({"tcp://a": 1.0, "tcp://b": 3.0}, now=5.0) == ["tcp://a"]
    assert hearts.silent({"tcp://a": 1.0, "tcp://b": 4.0}, now=60.0) == []
    assert cluster.SilentWorkers(None).silent(beats, now=1e9) == []


# ---- a task's own error is told as what it is ----


def _fails(error):
    raise error


@pytest.mark.parametrize(
    "error, message",
    [
        (
            FileNotFoundError(2, "No such file or directory", "/nowhere/image.zarr/0/0"),
            "a task failed on a Dask worker: FileNotFoundError: [Errno 2] No such file or directory: "
            "'/nowhere/image.zarr/0/0'",
        ),
        (
            OSError(28, "No space left on device", "/full/labels.zarr/0/1"),
            "a task failed on a Dask worker: OSError: [Errno 28] No space left on device: '/full/labels.zarr/0/1'",
        ),
    ],
    ids=["missing", "disk-full"],
)
def test_an_os_error_in_a_task_is_told_not_taken_for_a_lost_scheduler(error, message):
    import dask

    settings = dict(n_workers=1, threads_per_worker=1, processes=False, protocol="tcp", host=LOCALHOST)
    settings["dashboard_address"] = f"{LOCALHOST}:0"
    with distributed.LocalCluster(**settings) as local, distributed.Client(local, set_as_default=False) as client:
        with pytest.raises(cluster.ClusterError) as raised:
            cluster.Runner(client, progress=False).compute(dask.delayed(_fails, pure=False)(error))
    assert str(raised.value) == message


# ---- the local cluster ----


# Run in an interpreter of its own: a dashboard that an earlier cluster in a process served is
# served by that process's later schedulers too.
LOCAL_CLUSTER_SOCKETS = """
import json, urllib.error, urllib.request
import psutil
from zub_srm_dask import cluster

if __name__ == "__main__":
    with cluster.local_cluster(cluster.ClusterSize(2, 2**30)) as client:
        info = client.scheduler_info()
        addresses = [client.scheduler.address, *info["workers"]]
        addresses += [worker["nanny"] for worker in info["workers"].values()]
        me = psutil.Process()
        listening = [
            connection.laddr.ip
            for process in [me, *me.children(recursive=True)]
            for connection in process.net_connections(kind="inet")
            if connection.status == psutil.CONN_LISTEN
        ]
        page = f"http://127.0.0.1:{info['services']['dashboard']}/status"
        try:
            status = urllib.request.urlopen(page, timeout=30).status
        except urllib.error.HTTPError as error:
            status = error.code
    print(json.dumps({"addresses": addresses, "listening": listening, "status": status}))
"""


def test_the_local_cluster_listens_on_this_machine_only_and_serves_no_dashboard():
    pytest.importorskip("psutil")
    found = subprocess.run(
        [sys.executable, "-c", LOCAL_CLUSTER_SOCKETS], capture_output=True, text=True, timeout=120, check=True
    )
    told = json.loads(found.stdout)
    assert len(told["addresses"]) == 5 and all(a.startswith(f"tcp://{LOCALHOST}:") for a in told["addresses"])
    # The scheduler, its HTTP server (health and metrics), two workers and their nannies.
    assert len(told["listening"]) >= 5 and set(told["listening"]) == {LOCALHOST}
    assert told["status"] == 404  # no dashboard
