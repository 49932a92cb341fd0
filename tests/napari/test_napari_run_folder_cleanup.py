"""A whole-volume run's folder in /dev/shm goes with the process that made it, however that ends.

Each case runs a real process that starts a run in its child process (as the widget does), then
exits, is killed, or is killed along with the child; no viewer is needed.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

from zub_srm_napari import Settings, run_folders
from zub_srm_napari.separate_process import SegmentationProcess

pytestmark = pytest.mark.skipif(run_folders.fcntl is None, reason="needs flock (POSIX)")

BOUND_SECONDS = 60.0

MAKER = textwrap.dedent(
    """
    import sys
    import numpy as np
    from zub_srm_napari import Settings
    from zub_srm_napari.separate_process import SegmentationProcess

    noise = np.random.default_rng(0).integers(0, 256, (256, 256, 256), dtype=np.uint8)
    job = SegmentationProcess(noise, Settings(Q=1000))
    job.start()
    print(job._folder, job._process.pid, flush=True)
    sys.stdin.readline()  # a line (or the end of the pipe) says: exit, with the run going
    sys.exit(0)
    """
)


def is_gone(pid: int) -> bool:
    """Whether a process has ended (a zombie not yet reaped by its new parent counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
    except OSError:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False


def wait_for(condition, seconds=BOUND_SECONDS) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.fixture
def maker():
    """Starts MAKER with an action; yields (the process, its run folder, its child's pid); kills both at the end."""
    started = []

    def start(action):
        process = subprocess.Popen(
            [sys.executable, "-c", MAKER, action],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)},
        )
        started.append(process)
        folder, child = process.stdout.readline().split()
        started.append(int(child))
        return process, Path(folder), int(child)

    yield start
    for entry in started:
        pid = entry.pid if isinstance(entry, subprocess.Popen) else entry
        if not is_gone(pid):
            os.kill(pid, signal.SIGKILL)
        if isinstance(entry, subprocess.Popen):
            entry.wait(BOUND_SECONDS)
            entry.stdin.close()
            entry.stdout.close()


@pytest.mark.parametrize(
    ("action", "removed_by"),
    [
        ("exit", "the exit handler"),
        ("SIGTERM", "the child, whose parent has gone"),
        ("SIGKILL", "the child, whose parent has gone"),
        ("SIGKILL both", "the next run, once its maker has gone"),
    ],
)
def test_the_run_folder_is_removed_and_the_child_ends_when_the_maker_exits_or_is_killed(maker, action, removed_by):
    process, folder, child = maker(action)
    assert folder.parent == Path(run_folders.shared_folder()) and folder.name.startswith(
        f"{run_folders.PREFIX}{process.pid}_"
    )
    assert (folder / "image.npy").exists() and not is_gone(child)
    if action == "exit":
        process.stdin.write("exit\n")
        process.stdin.flush()  # the exit handler kills the child and removes the folder
    elif action == "SIGTERM":
        process.send_signal(signal.SIGTERM)
    elif action.startswith("SIGKILL"):
        if action == "SIGKILL both":
            os.kill(child, signal.SIGKILL)
            assert wait_for(lambda: is_gone(child))
        process.kill()
    assert process.wait(BOUND_SECONDS) is not None
    assert wait_for(lambda: is_gone(child)), f"the child {child} outlived its parent"
    if removed_by == "the next run, once its maker has gone":
        # Nobody is left to remove it but the next run: this one (or one of a test beside this one).
        SegmentationProcess(np.zeros((4, 4), np.uint8), Settings()).close()
    assert wait_for(lambda: not folder.exists()), f"{folder} left behind ({removed_by})"


def test_the_next_run_keeps_the_folders_of_a_maker_that_lives_and_of_others():
    parent = run_folders.shared_folder()
    holder = run_folders.RunFolder()
    unmarked = Path(parent) / f"{run_folders.PREFIX}unmarked_{os.getpid()}"
    unmarked.mkdir()  # as a version that took no lock made them, or one being made now
    try:
        # Another process's lock stands for a live maker; this process's own lock on a separate
        # descriptor blocks a second flock just as well.
        removed = run_folders.remove_leftovers(parent)
        assert str(holder.path) not in removed and holder.path.exists()
        assert str(unmarked) not in removed and unmarked.exists()
    finally:
        holder.remove()
        unmarked.rmdir()
    assert not holder.path.exists()
