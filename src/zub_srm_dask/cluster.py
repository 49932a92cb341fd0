"""Running a chunked segmentation on Dask distributed: a LocalCluster sized to this machine's
memory, or an existing scheduler; a progress bar over the chunks; and bounded, clear failures
(no workers, a worker lost, the scheduler lost) instead of hangs and tracebacks."""

from __future__ import annotations

import asyncio
import logging
import os
import threading
import time
import warnings
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable

from zub_srm_common.dask_bounds import (
    LOOK_EVERY,
    POLL_EVERY,
    SCHEDULER_SILENCE,
    SCHEDULER_TIMEOUT,
    STALL_AFTER_LOST_WORKER,
    WORKER_SILENCE,
)
from zub_srm_common.memory_model import segmenter_bytes_per_pixel
from zub_srm_common.text import first_line

__all__ = [
    "LOCAL_HOST",
    "USABLE_SHARE",
    "WORKER_BASE_BYTES",
    "ClusterError",
    "ClusterSize",
    "ComputedSource",
    "ComputedSourceSpills",
    "NoWorker",
    "Runner",
    "SchedulerLost",
    "SilentWorkers",
    "Stalled",
    "Watch",
    "address_of",
    "as_they_end",
    "block_voxels",
    "close",
    "computed_source",
    "connect",
    "heartbeats",
    "let_go_of",
    "local_cluster",
    "quiet_logging",
    "reach",
    "size_cluster",
    "wait_for_workers",
    "worker_bytes",
    "workers_of",
]

# Besides the segmenter's tables, a chunk's task holds per voxel of its block (chunk and
# halo) the labels of the walk and of the chunk (8 B) and the block's pixels twice: the
# pieces it takes and the block assembled. Read from a store, the pieces are the block; cut
# from an array computed by Dask, they are the chunks the block reaches into, whole.
BLOCK_LABEL_BYTES = 8
# A worker process's own footprint: the interpreter, NumPy, Dask and distributed.
WORKER_BASE_BYTES = 400 * 2**20
# Of the memory available now, the share the workers may plan to use.
USABLE_SHARE = 0.8


class ClusterError(RuntimeError):
    """A distributed run that cannot go on, said in one line."""


@dataclass(frozen=True)
class ClusterSize:
    workers: int
    memory_limit: int  # bytes per worker


@dataclass(frozen=True)
class ComputedSource:
    """What the workers hold of an array computed by Dask, whose blocks' tasks take the chunks
    they reach into whole: `block_chunk_voxels`, the most voxels of the chunks one block's task
    takes (up to 3**ndim: its own and its neighbours'); and `held_bytes`, the computed chunks
    the cluster holds in all while they wait for the last block that needs them. Dask's order
    holds a large share of the input (measured on one worker, in chunks of 128³: all 27 of 3³,
    47 of 4³, 130 of 6³): the model takes all of it, shared by the workers."""

    block_chunk_voxels: int
    held_bytes: int


def worker_bytes(
    block_voxels: int, pixel_bytes: int, ndim: int = 3, channels: int = 1, computed: ComputedSource | None = None
) -> int:
    """The memory one single-threaded worker needs for `ndim`-dimensional blocks of
    `block_voxels` voxels of `channels` `pixel_bytes`-byte levels each (1: grey), besides its
    share of a computed array's `held_bytes` (see `size_cluster`). `computed`: where the array
    is computed by Dask (``computed_source``); None where the blocks are read from a store."""
    tables = segmenter_bytes_per_pixel(ndim, f"u{pixel_bytes}", channels)
    pieces = block_voxels if computed is None else computed.block_chunk_voxels
    pixels = pixel_bytes * channels
    return WORKER_BASE_BYTES + block_voxels * (tables + BLOCK_LABEL_BYTES + pixels) + pieces * pixels


def size_cluster(
    block_voxels: int,
    pixel_bytes: int,
    memory: int | None = None,
    cores: int | None = None,
    ndim: int = 3,
    channels: int = 1,
    computed: ComputedSource | None = None,
) -> ClusterSize:
    """As many single-threaded workers as the cores and the memory allow: workers × (chunk +
    halo) × bytes per voxel must fit in `memory` (default: what this machine has available),
    for blocks of `ndim` dimensions of `channels` levels per voxel (`worker_bytes`), and
    besides, for an array computed by Dask, the chunks of it that the workers hold.

    Raises ClusterError when one worker does not fit. When one fits but not with the computed
    chunks held besides, warns (ComputedSourceSpills) and sizes the workers without them: the
    workers then spill those chunks to disk, slower but right."""
    if memory is None:
        import psutil

        memory = int(psutil.virtual_memory().available * USABLE_SHARE)
    cores = cores or len(os.sched_getaffinity(0))
    need = worker_bytes(block_voxels, pixel_bytes, ndim, channels, computed)
    if need > memory:
        raise ClusterError(
            f"one worker needs about {need / 2**30:.1f} GiB for chunks of {block_voxels} voxels "
            f"with their halo, but {memory / 2**30:.1f} GiB are available: use smaller chunks"
        )
    held = computed.held_bytes if computed is not None else 0
    if need + held > memory:
        warnings.warn(
            f"the workers would hold about {held / 2**30:.1f} GiB of an array computed by Dask while its "
            f"chunks wait for their neighbours' blocks, more than the {memory / 2**30:.1f} GiB available "
            "besides: they will spill it to disk; an array read from a store (a zarr array) is held by no worker",
            ComputedSourceSpills,
            stacklevel=2,
        )
        held = 0
    workers = min(cores, (memory - held) // need)
    return ClusterSize(int(workers), int(memory // workers))


class ComputedSourceSpills(UserWarning):
    """The chunks of an array computed by Dask that the workers hold do not fit in memory."""


def computed_source(segmentation: Any) -> ComputedSource | None:
    """What the workers hold of a ChunkedSegmentation's array where it is computed by Dask
    (None where the blocks are read from its store)."""
    if segmentation.reads.from_store:
        return None
    largest = 0
    for plan in segmentation.plans.values():
        voxels = 1
        for axis, pieces in enumerate(plan.pieces):
            voxels *= sum(segmentation.grid.chunks[axis][index] for index, _ in pieces)
        largest = max(largest, voxels)
    return ComputedSource(largest, int(segmentation.array.nbytes))


def block_voxels(segmentation: Any) -> int:
    """The voxels of the largest block (chunk and halo) of a ChunkedSegmentation."""
    largest = 0
    for plan in segmentation.plans.values():
        voxels = 1
        for axis, pieces in enumerate(plan.pieces):
            voxels *= sum(len(range(*part.indices(segmentation.grid.chunks[axis][index]))) for index, part in pieces)
        largest = max(largest, voxels)
    return largest


# Where the local cluster's scheduler and workers listen: this machine only.
LOCAL_HOST = "127.0.0.1"


@contextmanager
def local_cluster(size: ClusterSize, **options: Any) -> Iterator[Any]:
    """A Client on a LocalCluster of `size` single-threaded worker processes, closed on exit.

    The scheduler, the workers and their nannies listen on 127.0.0.1 only, and no dashboard is
    served unless asked for (``dashboard_address="127.0.0.1:0"``, say): the cluster runs
    whatever it is sent, and a run must not open it to the network. (The scheduler's own HTTP
    server, for its health and metrics, listens on 127.0.0.1 too, on a port the system picks.)
    `options` are LocalCluster's."""
    from dask.distributed import Client, LocalCluster

    settings = {
        "n_workers": size.workers,
        "threads_per_worker": 1,
        "processes": True,
        "memory_limit": size.memory_limit,
        "host": LOCAL_HOST,
        "dashboard_address": f"{LOCAL_HOST}:0",
        "scheduler_kwargs": {"dashboard": "dashboard_address" in options},
        "silence_logs": logging.CRITICAL,  # the workers' too: failures are told in one line
    }
    settings.update(options)
    with quiet_logging(), LocalCluster(**settings) as cluster, Client(cluster, set_as_default=False) as client:
        yield client


@contextmanager
def connect(address: str, timeout: float = SCHEDULER_TIMEOUT) -> Iterator[Any]:
    """A Client of the scheduler at `address`, or ClusterError within `timeout` seconds;
    closed on exit."""
    client = reach(address, timeout)
    try:
        yield client
    finally:
        close(client, timeout)


def reach(address: str, timeout: float = SCHEDULER_TIMEOUT) -> Any:
    """A new Client of the scheduler at `address`, or ClusterError within `timeout` seconds."""
    from dask import distributed

    try:
        distributed.comm.get_address_host_port(address)
    except ValueError:
        raise ClusterError(f"{address}: not a Dask scheduler address, such as tcp://HOST:8786") from None

    async def ask() -> None:
        comm = await distributed.comm.connect(address, timeout=timeout)
        await comm.close()

    # A Client that fails to connect hangs in its finaliser and prints a traceback there: the
    # scheduler is asked first, over a connection of our own. Both are bounded as a whole: a
    # stopped scheduler accepts the connection (the system does) and never answers it.
    try:
        with quiet_logging():
            asyncio.run(asyncio.wait_for(ask(), timeout))
            return _within(timeout, lambda: distributed.Client(address, set_as_default=False, timeout=timeout))
    except Exception as error:
        if isinstance(error, TimeoutError):  # asyncio.TimeoutError too
            reason = f"it answered nothing for {timeout:g} s"
        else:
            reason = first_line(error)
        raise ClusterError(f"cannot reach the Dask scheduler at {address} ({reason})") from None


def _within(timeout: float, make: Callable[[], Any]) -> Any:
    """What `make()` returns, or TimeoutError after `timeout` seconds (and a little): run in a
    thread of its own, which a call that never returns leaves behind, on its own, at exit."""
    made: list = []

    def run() -> None:
        try:
            made.append((True, make()))
        except BaseException as error:
            made.append((False, error))

    thread = threading.Thread(target=run, name="zub-srm-connect", daemon=True)
    thread.start()
    thread.join(timeout + SCHEDULER_TIMEOUT)  # its own bounds end it first, where they hold
    if not made:
        raise TimeoutError(f"no answer within {timeout:g} s")
    succeeded, value = made[0]
    if not succeeded:
        raise value
    return value


def close(client: Any, timeout: float = SCHEDULER_TIMEOUT) -> None:
    """Closes `client`, within `timeout` seconds, whether or not its scheduler is still there."""
    try:
        client.close(timeout=timeout)
    except Exception:
        pass  # a scheduler that is gone cannot be told


def wait_for_workers(client: Any, timeout: float = SCHEDULER_TIMEOUT) -> int:
    """The number of workers, once there is one; ClusterError after `timeout` seconds without,
    or once the scheduler has answered nothing for SCHEDULER_SILENCE seconds."""
    started = time.monotonic()
    answered = started
    while True:
        seen = heartbeats(client)
        now = time.monotonic()
        if seen:
            return len(seen)
        if seen is not None:
            answered = now
        elif now - answered >= SCHEDULER_SILENCE:
            raise SchedulerLost(
                f"lost the Dask scheduler at {address_of(client)}: it answered nothing for {SCHEDULER_SILENCE:g} s"
            )
        if seen is not None and now - started >= timeout:
            raise ClusterError(f"the Dask scheduler at {address_of(client)} has no workers (waited {timeout:g} s)")
        time.sleep(0.1)


class Runner:
    """Computes Dask collections on a client: a progress bar over the tasks that finish (the
    chunks), failures turned into ClusterError. Its instances are the `run` argument of
    ome_zarr.write_label_image.

    `worker_timeout` bounds the wait for a worker while the scheduler has none, at the start
    and mid-run; a worker silent for `worker_silence` seconds is let go (see Watch)."""

    def __init__(
        self,
        client: Any,
        progress: bool = True,
        description: str = "chunks",
        worker_timeout: float = SCHEDULER_TIMEOUT,
        scheduler_silence: float | None = None,
        stall_after_lost_worker: float | None = None,
        worker_silence: float | None = None,
    ) -> None:
        self.client = client
        self.progress = progress
        self.description = description
        self.worker_timeout = worker_timeout
        self.scheduler_silence = SCHEDULER_SILENCE if scheduler_silence is None else scheduler_silence
        self.stall_after_lost_worker = (
            STALL_AFTER_LOST_WORKER if stall_after_lost_worker is None else stall_after_lost_worker
        )
        self.worker_silence = WORKER_SILENCE if worker_silence is None else worker_silence

    def __call__(self, collections: Sequence[Any]) -> list:
        wait_for_workers(self.client, self.worker_timeout)
        # Before any task starts: a worker lost at once counts.
        workers = workers_of(self.client, self.scheduler_silence) or set()
        futures = self.client.compute(list(collections))
        results = {}
        bar = _progress_bar(self.progress, len(futures), self.description)
        try:
            with quiet_logging():
                # Each result taken as its future ends: one lost later with its worker would
                # be computed again, and waiting for it must not stop the watch.
                watch = Watch(
                    self.scheduler_silence,
                    worker_wait=self.worker_timeout,
                    stall_after_lost_worker=self.stall_after_lost_worker,
                    worker_silence=self.worker_silence,
                )
                for future, result in as_they_end(self.client, futures, watch, workers):
                    self._check(future, result)
                    results[future.key] = result
                    bar.update(1)
            return [results[future.key] for future in futures]
        finally:
            bar.close()
            for future in futures:
                future.cancel()

    def compute(self, collection: Any) -> Any:
        """One collection, its chunks computed as separate futures so that each is counted."""
        import dask.array as da

        if isinstance(collection, da.Array):
            blocks = list(collection.to_delayed().ravel())
            results = self(blocks)
            import numpy as np

            shaped = np.empty(collection.numblocks, dtype=object)
            for index, result in zip(np.ndindex(*collection.numblocks), results):
                shaped[index] = result
            return np.block(shaped.tolist())
        return self([collection])[0]

    def _check(self, future: Any, result: Any) -> None:
        from dask import distributed

        if future.status == "finished":
            return
        if future.status == "error" and isinstance(result, tuple) and len(result) == 3:
            error = result[1]  # raised by the task itself: a file it could not read or write, say
            if isinstance(error, OSError):
                raise ClusterError(f"a task failed on a Dask worker: {type(error).__name__}: {first_line(error)}")
        try:
            future.result()
        except distributed.client.FutureCancelledError as error:
            reason = getattr(error, "reason", None) or first_line(error)
            if "scheduler-connection-lost" in str(reason):
                raise ClusterError("lost the connection to the Dask scheduler") from None
            raise ClusterError(f"Dask cancelled the segmentation ({reason})") from None
        except distributed.KilledWorker as error:
            raise ClusterError(
                f"a Dask worker died while segmenting ({first_line(error)}); most likely it ran "
                "out of memory: use smaller chunks or fewer workers"
            ) from None
        except (OSError, distributed.comm.CommClosedError) as error:
            raise ClusterError(f"lost the connection to the Dask scheduler ({first_line(error)})") from None


@dataclass(frozen=True)
class Watch:
    """The bounds of a wait on a cluster's tasks, in seconds: how long the scheduler may
    answer no look before it is taken as lost; how long it may have no worker (None: as long
    as it takes); how long no task may end after a worker left (None: as long as it takes);
    and how long a worker may send no heartbeat before the scheduler is told to let it go
    (None: Dask's own worker TTL), so that what it held is computed by the others.

    A worker is judged by its heartbeat, not by its tasks: a large chunk's task may take
    minutes, and its worker sends heartbeats all the while."""

    scheduler_silence: float = SCHEDULER_SILENCE
    worker_wait: float | None = None
    stall_after_lost_worker: float | None = STALL_AFTER_LOST_WORKER
    worker_silence: float | None = WORKER_SILENCE


class SchedulerLost(ClusterError):
    """The scheduler answered no look for the watch's silence."""


class NoWorker(ClusterError):
    """The scheduler had no worker for the watch's worker wait."""


class Stalled(ClusterError):
    """No task ended for the watch's bound after a worker left."""


def as_they_end(
    client: Any,
    futures: Sequence[Any],
    watch: Watch,
    workers: set | None = None,
    on_alone: Callable[[], None] | None = None,
) -> Iterator[Any]:
    """(future, result) as each future ends, its result taken then (one lost later with its
    worker would be computed again, and waiting for it must not stop the watch), errors
    included. Raises SchedulerLost, NoWorker or Stalled as `watch` bounds; `workers` are the
    ones known before the tasks started, and `on_alone` is called when the scheduler is first
    seen without a worker."""
    from dask import distributed

    ending = distributed.as_completed(futures, loop=client.loop, with_results=True, raise_errors=False)
    silent_since: float | None = None
    alone_since: float | None = None
    stalled_since: float | None = None  # since a worker left or, after, a task last ended
    lost_one = False  # a worker has left: the rest of the run may stall on what it held
    known = set(workers or ())
    silent_workers = SilentWorkers(watch.worker_silence)
    let_go: list = []  # the workers the scheduler was told to let go
    address = address_of(client)  # the client forgets it once the scheduler is gone
    next_look = time.monotonic() + LOOK_EVERY
    while not ending.is_empty():
        if ending.has_ready():
            stalled_since = time.monotonic() if lost_one else None
            yield from ending.next_batch(block=False)
            continue
        now = time.monotonic()
        if now >= next_look:
            beats = heartbeats(client, watch.scheduler_silence / 3)  # three looks in a silence at least
            next_look = time.monotonic() + LOOK_EVERY
            silent_since = None if beats is not None else (silent_since or now)
            if silent_since is not None and time.monotonic() - silent_since >= watch.scheduler_silence:
                raise SchedulerLost(
                    f"lost the Dask scheduler at {address}: it answered nothing for {watch.scheduler_silence:g} s"
                )
            if beats is not None:
                for worker in silent_workers.silent(beats, now):
                    if let_go_of(client, worker, watch.scheduler_silence / 3):
                        let_go.append(worker)
                seen = set(beats)
                if known - seen:
                    lost_one = True
                    stalled_since = stalled_since or now
                known = seen
                if seen:
                    alone_since = None
                elif alone_since is None:
                    alone_since = now
                    if on_alone is not None:
                        on_alone()
        if watch.worker_wait is not None and alone_since is not None and now - alone_since >= watch.worker_wait:
            silent = f" (its last, {let_go[-1]}, had stopped answering and was let go)" if let_go else ""
            raise NoWorker(f"the Dask scheduler at {address} had no worker for {watch.worker_wait:g} s{silent}")
        bound = watch.stall_after_lost_worker
        if bound is not None and stalled_since is not None and now - stalled_since >= bound:
            raise Stalled(
                f"a Dask worker was lost mid-run and no task has ended in the {bound:g} s since; most "
                "likely it ran out of memory: use smaller chunks or fewer workers, and run again to resume"
            )
        time.sleep(POLL_EVERY)


def address_of(client: Any) -> str:
    """The address of `client`'s scheduler, or "?" once the client has let go of it."""
    return str(getattr(client.scheduler, "address", None) or "?")


def workers_of(client: Any, within: float = SCHEDULER_TIMEOUT) -> set | None:
    """The addresses of the scheduler's workers (None: it does not answer within `within`
    seconds, or SCHEDULER_TIMEOUT if that is less)."""
    beats = heartbeats(client, within)
    return None if beats is None else set(beats)


def heartbeats(client: Any, within: float = SCHEDULER_TIMEOUT) -> dict | None:
    """The scheduler's workers, each with when the scheduler last heard from it, in the
    scheduler's clock (None: it does not answer within `within` seconds, or SCHEDULER_TIMEOUT
    if that is less)."""
    try:
        # Bounded: a scheduler that is gone must not hold the watch.
        bound = min(SCHEDULER_TIMEOUT, within)
        workers = client.sync(client.scheduler.identity, callback_timeout=bound)["workers"]
        return {address: info.get("last_seen") for address, info in workers.items()}
    except Exception:
        return None


def let_go_of(client: Any, worker: str, within: float = SCHEDULER_TIMEOUT) -> bool:
    """Has the scheduler remove `worker`, as its worker TTL does, so that the worker's tasks
    and results are computed by the others, and has the others drop their connections to it;
    tells whether the scheduler answered."""
    try:
        bound = min(SCHEDULER_TIMEOUT, within)
        stimulus = f"zub-srm-silent-worker-{time.time()}"
        client.sync(client.scheduler.unregister, address=worker, stimulus_id=stimulus, callback_timeout=bound)
    except Exception:
        return False
    try:
        # A worker fetching a result from a stopped one waits for its answer for good (the
        # connection's handshake has no bound), and the task that needs it with it.
        client.run(_forget, worker, on_error="ignore", callback_timeout=bound)
    except Exception:
        pass  # the stall bound remains
    return True


def _forget(worker: str, dask_worker: Any) -> None:
    """Run on a worker: closes its connections to `worker`, those still connecting included."""
    dask_worker.rpc.remove(worker)


class SilentWorkers:
    """Which workers have sent no heartbeat for `silence` seconds of this process's clock (the
    scheduler's clock is only compared with itself), each told once."""

    def __init__(self, silence: float | None) -> None:
        self.silence = silence
        self.last: dict = {}  # worker: (its last heartbeat's time, when that was first seen here)
        self.told: set = set()

    def silent(self, beats: dict, now: float) -> list:
        if self.silence is None:
            return []
        from distributed.scheduler import heartbeat_interval

        # Never less than ten of the intervals the scheduler asks of so many workers.
        bound = max(self.silence, 10 * heartbeat_interval(len(beats)))
        silent = []
        for worker, beat in beats.items():
            previous = self.last.get(worker)
            if previous is None or previous[0] != beat:
                self.last[worker] = (beat, now)
            elif now - previous[1] >= bound and worker not in self.told:
                self.told.add(worker)
                silent.append(worker)
        self.last = {worker: entry for worker, entry in self.last.items() if worker in beats}
        return silent


def _progress_bar(show: bool, total: int, description: str) -> Any:
    if show:
        try:
            from tqdm import tqdm

            return tqdm(total=total, desc=description, unit="task")
        except ImportError:
            pass

    class Silent:
        def update(self, count: int) -> None:
            pass

        def close(self) -> None:
            pass

    return Silent()


@contextmanager
def quiet_logging() -> Iterator[None]:
    """Dask's logging (reconnection attempts, lost workers) off in this process while the
    context lasts: failures are told in one line instead."""
    previous = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(previous)
