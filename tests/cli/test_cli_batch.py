"""zub-srm batch: local worker processes, their deaths and signals, resuming, the default
worker count and Dask clusters."""

import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
from cli_support import (
    ROOT,
    blobs,
    children_of,
    command,
    files_in,
    has_ended,
    hooked_environment,
    read,
    run,
    save,
    still_running,
)
from segmenters import segment

from zub_srm_cli import batch, memory, writing
from zub_srm_cli.vocabulary import Options


@pytest.fixture
def batch_inputs(tmp_path):
    """Three good files of different kinds and one broken file, in a folder of their own."""
    folder = tmp_path / "in"
    folder.mkdir()
    good = [
        save(folder / "a.png", blobs((16, 20), np.uint8, seed=1)),
        save(folder / "b.tif", blobs((4, 10, 12), np.uint16, seed=2)),
        save(folder / "c.png", blobs((16, 20), np.uint16, seed=3)),
    ]
    broken = folder / "broken.tif"
    broken.write_bytes(b"II*\0 truncated")
    return good, broken


def check_written(out_dir, inputs):
    assert files_in(out_dir) == sorted(path.name for path in inputs)
    for path in inputs:
        np.testing.assert_array_equal(read(out_dir / path.name), segment(read(path)))


def check_batch(tmp_path, good, broken, status, out, err):
    out_dir = tmp_path / "out"
    assert status == 1
    assert out == f"segmented 3 of 4 files into {out_dir}\n"
    lines = err.splitlines()
    assert len(lines) == 2 and lines[1] == "zub-srm: error: 1 of 4 files failed"
    assert lines[0].startswith(f"zub-srm: error: {broken}: cannot read this TIFF file")
    check_written(out_dir, good)


@pytest.mark.parametrize("workers", ["1", "2"])
def test_batch_reports_a_broken_file_and_segments_the_others(tmp_path, capsys, batch_inputs, workers):
    good, broken = batch_inputs
    inputs = [good[0], broken, *good[1:]]
    status, out, err = run(capsys, "batch", *inputs, "--out-dir", tmp_path / "out", "-j", workers)
    check_batch(tmp_path, good, broken, status, out, err)


@pytest.mark.parametrize(
    "extra, message",
    [
        (["-j", "0"], "the worker count must be a positive whole number"),
        (["-j", "\u0662"], "argument -j/--jobs: the worker count must be a positive whole number, not '\u0662'"),
        (["--wait-for-workers", "3"], "--wait-for-workers applies to a batch on a Dask cluster: add --scheduler"),
        (
            ["--scheduler", "tcp://127.0.0.1:1", "--wait-for-workers", "0"],
            "argument --wait-for-workers: the wait must be a positive number of seconds, not '0'",
        ),
        (["-j", "2", "--scheduler", "tcp://127.0.0.1:8786"], "not allowed with argument"),
        (["--force", "--skip-existing"], "argument --skip-existing: not allowed with argument --force"),
        (["--series", "-1"], "argument --series: the series must be a whole number, 0 or more, not '-1'"),
    ],
)
def test_batch_usage_errors(tmp_path, capsys, batch_inputs, extra, message):
    good, _ = batch_inputs
    status, out, err = run(capsys, "batch", *good, "--out-dir", tmp_path / "out", *extra)
    assert (status, out) == (2, "") and message in err and err.count("\n") == 1


def test_batch_refuses_two_inputs_with_one_output_name(tmp_path, capsys):
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        save(tmp_path / folder / "same.png", blobs((8, 10), np.uint8))
    inputs = [tmp_path / "x/same.png", tmp_path / "y/same.png"]
    status, _, err = run(capsys, "batch", *inputs, "--out-dir", tmp_path / "out")
    assert status == 2 and "would both write" in err
    assert not (tmp_path / "out").exists()


def test_skip_existing_resumes_a_run(tmp_path, capsys, batch_inputs):
    good, _ = batch_inputs
    out = tmp_path / "out"
    assert run(capsys, "batch", good[0], "--out-dir", out)[0] == 0
    first = (out / good[0].name).stat()
    status, stdout, err = run(capsys, "batch", *good, "--out-dir", out, "--skip-existing", "-j", "1")
    assert (status, err) == (0, "")
    assert stdout == f"segmented 2 of 2 files into {out}, skipped 1 whose output exists\n"
    assert (out / good[0].name).stat().st_mtime_ns == first.st_mtime_ns
    check_written(out, good)


def test_existing_outputs_are_refused_before_any_work(tmp_path, capsys, batch_inputs):
    good, _ = batch_inputs
    out = tmp_path / "out"
    out.mkdir()
    for path in good[1:]:
        (out / path.name).write_bytes(b"earlier")
    status, stdout, err = run(capsys, "batch", *good, "--out-dir", out)
    assert (status, stdout) == (2, "")
    assert err == (
        f"zub-srm: error: {out / good[1].name}: already exists, and 1 more outputs "
        "(add --force to overwrite, or --skip-existing to skip)\n"
    )
    assert files_in(out) == sorted(path.name for path in good[1:])


def test_help_tells_the_exit_statuses_and_the_default_worker_count(capsys):
    status, out, _ = run(capsys, "batch", "--help")
    text = " ".join(out.split())
    assert status == 0
    assert "Exit status: 0 when every file was segmented, 1 when some failed, 2 on a usage or input error" in text
    assert "fewer where the largest inputs would not fit in the available memory (MemAvailable" in text
    assert "--wait-for-workers SECONDS with --scheduler: how long to wait for a worker" in text
    assert "a symbolic link there is replaced by the new file, never written through" in text


def test_the_readme_gives_the_bytes_a_pixel_that_the_worker_count_counts():
    readme = " ".join((ROOT / "docs" / "cli.md").read_text().split())
    two, wide, three = (memory.segmenter_bytes_per_pixel(*kind) for kind in ((2, "uint8"), (2, "uint32"), (3, "uint8")))
    assert f"about {two} bytes a pixel in 2-D ({wide} for uint32) and {three} a voxel in 3-D" in readme


@pytest.mark.parametrize(
    "peaks, cpus, available, expected",
    [
        ([10, 10, 10], 16, 100, 3),
        ([10, 10, 10], 2, 100, 2),  # one per CPU at most
        ([5, 30, 30, 30], 16, 65, 2),  # the two largest fit together, not three
        ([80, 1, 1], 16, 50, 1),  # not even the largest fits: one worker still runs
        ([10, 10], 16, None, 2),  # memory unknown
    ],
)
def test_worker_count_fits_the_largest_files_in_memory(peaks, cpus, available, expected):
    assert memory.worker_count(peaks, cpus, available) == expected


def test_the_default_worker_count_follows_the_inputs_and_the_memory(tmp_path, capsys, monkeypatch, batch_inputs):
    good, _ = batch_inputs
    monkeypatch.setattr(memory, "usable_cpus", lambda: 16)
    # Room for two of these small files' workers, not three.
    monkeypatch.setattr(memory, "available_bytes", lambda: 2 * memory.WORKER_BYTES + 50_000)
    sizes = []

    def on_pool(jobs, workers, in_process):
        sizes.append(workers)
        return (batch.Outcome() for _ in jobs)

    monkeypatch.setattr(batch, "on_pool", on_pool)
    assert run(capsys, "batch", *good, "--out-dir", tmp_path / "out")[0] == 0
    assert sizes == [2]


def wait_for_marks(marks, count, process):
    """The PIDs that the test hooks marked as held, once `count` are."""
    for _ in range(1200):
        held = [int(path.name) for path in marks.iterdir()]
        if len(held) >= count:
            return held
        assert process.poll() is None, process.communicate()
        time.sleep(0.05)
    raise AssertionError(f"{count} jobs were not held within a minute")


def test_a_killed_worker_loses_only_its_own_file(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("ab_cd")]
    victim = inputs[2].rename(folder / "victim.png")
    marks = tmp_path / "marks"
    marks.mkdir()
    out = tmp_path / "out"
    environment = hooked_environment(ZUB_SRM_TEST_HOLD="segment:victim.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = subprocess.Popen(
        command("batch", *inputs[:2], victim, *inputs[3:], "--out-dir", out, "-j", 2),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    [held] = wait_for_marks(marks, 1, process)
    os.kill(held, signal.SIGKILL)  # as the out-of-memory killer does
    stdout, stderr = process.communicate(timeout=120)
    assert (process.returncode, stdout) == (1, f"segmented 4 of 5 files into {out}\n")
    assert stderr.splitlines() == [
        f"zub-srm: error: {victim}: its worker process died (killed by SIGKILL, most likely for lack of memory)",
        "zub-srm: error: 1 of 5 files failed",
    ]
    check_written(out, inputs[:2] + inputs[3:])


def default_interrupt():
    # Start the tool with SIGINT at its default, as a terminal would, even when
    # this suite was started with it ignored (as a shell does for background jobs).
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize(
    "signal_number, to_the_group, status, told",
    [(signal.SIGTERM, False, 143, "terminated"), (signal.SIGINT, True, 130, "interrupted")],
)
def test_a_signal_ends_the_workers_and_removes_their_temporary_files(
    tmp_path, signal_number, to_the_group, status, told
):
    folder = tmp_path / "in"
    folder.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("abcd")]
    marks = tmp_path / "marks"
    marks.mkdir()
    out = tmp_path / "out"
    # One worker is held inside the segmenter, the other while its output's temporary file
    # exists.
    environment = hooked_environment(ZUB_SRM_TEST_HOLD="segment:a.png,write:b.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = subprocess.Popen(
        command("batch", *inputs, "--out-dir", out, "-j", 2),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        preexec_fn=default_interrupt,
    )
    wait_for_marks(marks, 2, process)
    workers = children_of(process.pid)
    assert [name for name in files_in(out) if name.endswith(writing.TEMPORARY_MARK)] != []
    (os.killpg if to_the_group else os.kill)(process.pid, signal_number)  # a Ctrl-C reaches the whole group
    try:
        stdout, stderr = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert (process.returncode, stdout, stderr) == (status, "", f"zub-srm: {told}\n")
    assert files_in(out) == []
    for _ in range(200):
        if all(has_ended(pid) for pid in workers):
            break
        time.sleep(0.05)
    assert still_running(workers) == []


# Dask clusters, in this process: a scheduler and one worker thread. Their schedulers' HTTP
# servers take a free port: by default they take 8787, or warn where a test run beside this
# one has it (and warnings are errors here).
LOCAL_HTTP = "127.0.0.1:0"


@pytest.fixture
def cluster(tmp_path):
    dask = pytest.importorskip("dask")
    from dask import distributed

    # Dask's own scratch folder: made afresh for each test, never one that stale folders of
    # earlier runs slow down (a slow start warns, and warnings are errors here). The short
    # timeout ends a cluster whose scheduler a test has closed quickly.
    settings = {"temporary-directory": str(tmp_path / "dask"), "distributed.comm.timeouts.connect": "2s"}
    with dask.config.set(settings):
        with distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=False,
            protocol="tcp",
            host="127.0.0.1",
            dashboard_address=LOCAL_HTTP,
        ) as local:
            yield local


def test_batch_on_a_dask_cluster(tmp_path, capsys, batch_inputs, cluster):
    good, broken = batch_inputs
    assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
    status, out, err = run(
        capsys, "batch", *good, broken, "--out-dir", tmp_path / "out", "--scheduler", cluster.scheduler_address
    )
    check_batch(tmp_path, good, broken, status, out, err)


@pytest.mark.parametrize("where", [["-j", "1"], ["-j", "2"], ["--scheduler"]], ids=["in-process", "pool", "dask"])
def test_batch_labels_are_the_labels_segment_writes(tmp_path, capsys, request, where):
    folder = tmp_path / "in"
    folder.mkdir()
    inputs = [
        save(folder / "a.png", blobs((16, 20), np.uint8, seed=1)),
        save(folder / "b.tif", blobs((4, 10, 12), np.uint16, seed=2)),
        # More than 65535 regions at Q = 10**6: the wider label type, which only TIFF holds.
        save(folder / "noise.tif", np.random.default_rng(5).integers(0, 256, (260, 260), dtype=np.uint8)),
    ]
    if where == ["--scheduler"]:
        where = ["--scheduler", request.getfixturevalue("cluster").scheduler_address]
    status, out, err = run(capsys, "batch", *inputs, "--out-dir", tmp_path / "out", "--labels", "-Q", 1e6, *where)
    assert (status, err) == (0, "") and out.startswith("segmented 3 of 3 files")
    for source in inputs:
        alone = tmp_path / f"alone-{source.name}"
        assert run(capsys, "segment", source, "-o", alone, "--labels", "-Q", 1e6)[0] == 0
        written, expected = read(tmp_path / "out" / source.name), read(alone)
        assert written.dtype == expected.dtype
        np.testing.assert_array_equal(written, expected)
    assert read(tmp_path / "out" / "noise.tif").dtype == np.uint32


def test_batch_refuses_labels_to_jpeg_before_any_work(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(batch.running, "segment_and_write", None)  # not to be called
    source = save(tmp_path / "photo.jpg", blobs((16, 20), np.uint8))
    status, out, err = run(capsys, "batch", source, "--out-dir", tmp_path / "out", "--labels")
    assert (status, out) == (2, "") and err.count("\n") == 1
    assert "photo.jpg: JPEG is lossy and cannot hold labels; write them to .tif or .png" in err


def test_batch_says_when_the_scheduler_cannot_be_reached(tmp_path, capsys, batch_inputs):
    import dask
    from dask import distributed  # noqa: F401  (first imported inside config.set, its defaults would leave with it)

    good, _ = batch_inputs
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        status, out, err = run(
            capsys, "batch", *good, "--out-dir", tmp_path / "out", "--scheduler", "tcp://127.0.0.1:1"
        )
    assert (status, out) == (2, "")
    assert err.startswith("zub-srm: error: cannot reach the Dask scheduler at tcp://127.0.0.1:1")
    assert err.count("\n") == 1


@pytest.mark.parametrize("address", ["127.0.0.1", "nonsense"])
def test_batch_refuses_a_scheduler_address_without_a_port_at_once(tmp_path, capsys, batch_inputs, address):
    good, _ = batch_inputs
    status, out, err = run(capsys, "batch", *good, "--out-dir", tmp_path / "out", "--scheduler", address)
    gc.collect()  # a Client left half made would hang here, then print a traceback
    assert (status, out) == (2, "")
    assert err == f"zub-srm: error: {address}: not a Dask scheduler address, such as tcp://HOST:8786\n"


def test_a_job_run_again_finds_its_output_written(tmp_path, batch_inputs):
    # Dask runs a task again when it loses the worker that held the task's result.
    good, _ = batch_inputs
    [job] = batch.plan(good[:1], tmp_path / "out", Options(), skip_existing=False).jobs
    assert batch.run_job(job) == batch.Outcome()
    written = job.target.stat()
    assert batch.run_job(job) == batch.Outcome()
    assert job.target.stat().st_mtime_ns == written.st_mtime_ns


def test_losing_the_scheduler_reports_the_files_not_written(tmp_path, capsys, monkeypatch, batch_inputs, cluster):
    good, _ = batch_inputs
    write_image = writing.write_image
    lost = threading.Event()

    def write_then_lose_the_scheduler(path, *args):
        if lost.is_set():
            raise RuntimeError("this worker has lost its scheduler")
        write_image(path, *args)
        if path.name == "b.tif":  # written, but its task's result never arrives
            lost.set()
            cluster.sync(cluster.scheduler.close)

    monkeypatch.setattr(writing, "write_image", write_then_lose_the_scheduler)
    out = tmp_path / "out"
    status, stdout, err = run(capsys, "batch", *good, "--out-dir", out, "--scheduler", cluster.scheduler_address)
    written = files_in(out)
    assert "b.tif" in written and status == 1
    assert stdout == f"segmented {len(written)} of 3 files into {out}\n"
    missing = [path for path in good if path.name not in written]
    lost = f"not segmented: lost the connection to the Dask scheduler at {cluster.scheduler_address}"
    assert err.splitlines() == [f"zub-srm: error: {path}: {lost}" for path in missing] + [
        f"zub-srm: error: {len(missing)} of 3 files failed"
    ]


def test_workers_that_lack_the_package_are_told(tmp_path, capsys, batch_inputs):
    pytest.importorskip("dask")
    from dask import distributed

    good, _ = batch_inputs
    with (
        distributed.LocalCluster(
            n_workers=0,
            processes=False,
            protocol="tcp",
            host="127.0.0.1",
            dashboard_address=LOCAL_HTTP,
        ) as scheduler,
        distributed.Client(scheduler, set_as_default=False) as client,
    ):
        # A worker process to which zub_srm_cli cannot be imported.
        worker = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import sys; sys.modules['zub_srm_cli'] = None; from distributed.cli.dask_worker import main; main()",
                scheduler.scheduler_address,
                "--nthreads",
                "1",
                "--no-nanny",
                "--no-dashboard",
            ],
            env=dict(os.environ, DASK_TEMPORARY_DIRECTORY=str(tmp_path / "dask")),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            client.wait_for_workers(1, timeout=60)
            status, out, err = run(
                capsys, "batch", *good, "--out-dir", tmp_path / "out", "--scheduler", scheduler.scheduler_address
            )
        finally:
            worker.terminate()
            worker.wait(timeout=60)
    assert (status, out) == (2, "")
    assert err == (
        f"zub-srm: error: the Dask workers of {scheduler.scheduler_address} cannot import zub_srm_cli: "
        "install zub_srm[cli] on them\n"
    )


# Dask clusters of processes: a scheduler, and workers started by the test, which it can kill.


@pytest.fixture
def scheduler(tmp_path):
    """A Dask scheduler in a process of its own; `start_worker(**variables)` starts a worker
    process of one thread, with the test hooks and these environment variables, and waits for
    it to join."""
    pytest.importorskip("dask")
    from dask import distributed

    info = tmp_path / "scheduler.json"
    scratch = {"DASK_TEMPORARY_DIRECTORY": str(tmp_path / "dask")}
    processes = [
        subprocess.Popen(
            [
                sys.executable,
                "-c",
                "from distributed.cli.dask_scheduler import main; main()",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--no-dashboard",
                "--dashboard-address",
                LOCAL_HTTP,
                "--scheduler-file",
                info,
            ],
            env=dict(os.environ, **scratch),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    ]
    for _ in range(1200):
        if info.exists() and info.read_text().strip():
            break
        time.sleep(0.05)
    address = json.loads(info.read_text())["address"]

    def start_worker(**variables):
        processes.append(
            subprocess.Popen(
                [
                    sys.executable,
                    "-c",
                    "from distributed.cli.dask_worker import main; main()",
                    address,
                    "--nthreads",
                    "1",
                    "--no-nanny",
                    "--no-dashboard",
                ],
                env=hooked_environment(**scratch, **variables),
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        )
        with distributed.Client(address, set_as_default=False) as client:
            client.wait_for_workers(1, timeout=60)
        return processes[-1]

    yield SimpleNamespace(address=address, process=processes[0], start_worker=start_worker)
    for process in processes:
        process.kill()
        process.wait(timeout=60)


def batch_process(inputs, out, address, *options):
    environment = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    return subprocess.Popen(
        command("batch", *inputs, "--out-dir", out, "--scheduler", address, *options),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def not_written(inputs, out, stderr, address, cause):
    """The inputs whose output is not on disk, after checking that the report names exactly them."""
    missing = [path for path in inputs if not (out / path.name).exists()]
    told = sorted(line for line in stderr.splitlines() if ": not segmented: " in line)
    assert told == [f"zub-srm: error: {path}: not segmented: {cause} {address}" for path in missing]
    return missing


@pytest.mark.parametrize("workers", ["none", "killed"])
def test_a_batch_without_workers_stops_after_the_wait_and_reports_the_files_not_written(tmp_path, scheduler, workers):
    folder, marks, out = tmp_path / "in", tmp_path / "marks", tmp_path / "out"
    folder.mkdir()
    marks.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("abcd")]
    if workers == "killed":
        worker = scheduler.start_worker(ZUB_SRM_TEST_HOLD="segment:c.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = batch_process(inputs, out, scheduler.address, "--wait-for-workers", "3")
    if workers == "killed":
        wait_for_marks(marks, 1, process)
        worker.kill()
    stdout, stderr = process.communicate(timeout=120)
    missing = not_written(inputs, out, stderr, scheduler.address, "no Dask worker at")
    assert missing and (tmp_path / "in" / "c.png" in missing or workers == "none")
    assert process.returncode == 1
    assert stdout == f"segmented {4 - len(missing)} of 4 files into {out}\n"
    waiting = f"zub-srm: warning: the Dask scheduler at {scheduler.address} has no worker; waiting up to 3 s for one"
    stopping = (
        f"zub-srm: error: waited 3 s for a worker at {scheduler.address}, which has none: stopping; "
        "the files not written follow"
    )
    assert stderr.splitlines()[:2] == [waiting, stopping]
    assert stderr.splitlines()[-1] == f"zub-srm: error: {len(missing)} of 4 files failed"
    assert files_in(out) == sorted(path.name for path in inputs if path not in missing)


def test_no_output_appears_once_a_batch_that_lost_its_scheduler_has_reported(tmp_path, scheduler):
    folder, marks, out = tmp_path / "in", tmp_path / "marks", tmp_path / "out"
    folder.mkdir()
    marks.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("ab")]
    worker = scheduler.start_worker(ZUB_SRM_TEST_HOLD="segment:b.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = batch_process(inputs, out, scheduler.address)
    [held] = wait_for_marks(marks, 1, process)
    scheduler.process.kill()
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 1
    (marks / str(held)).unlink()  # the orphaned worker goes on with its file
    worker.wait(timeout=120)  # and ends, having lost its scheduler
    missing = not_written(inputs, out, stderr, scheduler.address, "lost the connection to the Dask scheduler at")
    assert missing == [inputs[1]]
    assert stdout == f"segmented 1 of 2 files into {out}\n"
    assert files_in(out) == ["a.png"]


def test_orphaned_workers_of_a_killed_batch_end_quietly(tmp_path):
    folder, marks, out = tmp_path / "in", tmp_path / "marks", tmp_path / "out"
    folder.mkdir()
    marks.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("abc")]
    environment = hooked_environment(ZUB_SRM_TEST_HOLD="segment:b.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = subprocess.Popen(
        command("batch", *inputs, "--out-dir", out, "-j", 2),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    [held] = wait_for_marks(marks, 1, process)
    workers = children_of(process.pid)
    process.kill()
    process.wait(timeout=60)
    (marks / str(held)).unlink()  # the worker finishes its file, for a batch that is gone
    stdout, stderr = process.communicate(timeout=120)  # once the workers, which share its pipes, end
    assert (stdout, stderr) == ("", "")
    assert still_running(workers) == []


def test_a_later_run_removes_the_temporary_file_of_a_killed_writer(tmp_path, capsys):
    folder, marks, out = tmp_path / "in", tmp_path / "marks", tmp_path / "out"
    folder.mkdir()
    marks.mkdir()
    inputs = [save(folder / f"{name}.png", blobs((12, 16), np.uint8, seed)) for seed, name in enumerate("ab")]
    environment = hooked_environment(ZUB_SRM_TEST_HOLD="write:b.png", ZUB_SRM_TEST_MARKS=str(marks))
    process = subprocess.Popen(
        command("batch", *inputs, "--out-dir", out, "-j", 2),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    [held] = wait_for_marks(marks, 1, process)
    os.kill(held, signal.SIGKILL)
    assert process.communicate(timeout=120)[0] == f"segmented 1 of 2 files into {out}\n"
    [left] = [name for name in files_in(out) if name.endswith(writing.TEMPORARY_MARK)]
    assert left.startswith(".b.png.")
    status, stdout, err = run(capsys, "batch", *inputs, "--out-dir", out, "--skip-existing")
    assert (status, err) == (0, "")
    assert stdout == f"segmented 1 of 1 files into {out}, skipped 1 whose output exists\n"
    check_written(out, inputs)
