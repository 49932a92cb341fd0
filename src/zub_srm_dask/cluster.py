"""Running a chunked segmentation on Dask distributed: a LocalCluster sized to this machine's
memory, or an existing scheduler; a progress bar over the chunks; and bounded, clear failures
(no workers, a worker lost, the scheduler lost) instead of hangs and tracebacks."""

from __future__ import annotations

import asyncio
import logging
import os
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Optional, Sequence

# The working memory of a chunk's task per voxel of its block (chunk and halo): the region
# tables (12 B), the visiting order (4 B per pair, 3 pairs per voxel in 3-D), the labels of
# the walk and of the chunk (8 B), and the block's pixels twice (pieces and assembled).
BYTES_PER_BLOCK_VOXEL = 32
# A worker process's own footprint: the interpreter, NumPy, Dask and distributed.
WORKER_BASE_BYTES = 400 * 2**20
# Of the memory available now, the share the workers may plan to use.
USABLE_SHARE = 0.8
SCHEDULER_TIMEOUT = 10.0  # seconds to reach a scheduler, and for workers to appear
# While a run waits: seconds between looks at the scheduler, each look bounded by
# SCHEDULER_TIMEOUT, and how long it may leave every look unanswered before it is taken as
# lost (one that is stopped or cut off keeps its connection open and cancels nothing).
LOOK_EVERY = 1.0
SCHEDULER_SILENCE = 3 * SCHEDULER_TIMEOUT
POLL_EVERY = 0.05
# Seconds a run may go without a task ending after a worker left mid-run: Dask computes again
# what was lost with it, but a worker fetching from the lost one can wait on it for good. Long,
# so that a chunk's own task (minutes for the largest chunks) is not taken for a stall.
STALL_AFTER_LOST_WORKER = 600.0


class ClusterError(RuntimeError):
    """A distributed run that cannot go on, said in one line."""


@dataclass(frozen=True)
class ClusterSize:
    workers: int
    memory_limit: int  # bytes per worker


def worker_bytes(block_voxels: int, pixel_bytes: int) -> int:
    """The memory one single-threaded worker needs for blocks of `block_voxels` voxels."""
    return WORKER_BASE_BYTES + block_voxels * (BYTES_PER_BLOCK_VOXEL + 2 * pixel_bytes)


def size_cluster(
    block_voxels: int, pixel_bytes: int, memory: Optional[int] = None, cores: Optional[int] = None
) -> ClusterSize:
    """As many single-threaded workers as the cores and the memory allow: workers × (chunk +
    halo) × bytes per voxel must fit in `memory` (default: what this machine has available)."""
    if memory is None:
        import psutil

        memory = int(psutil.virtual_memory().available * USABLE_SHARE)
    cores = cores or len(os.sched_getaffinity(0))
    need = worker_bytes(block_voxels, pixel_bytes)
    workers = min(cores, memory // need)
    if workers < 1:
        raise ClusterError(
            f"one worker needs about {need / 2**30:.1f} GiB for chunks of {block_voxels} voxels "
            f"with their halo, but {memory / 2**30:.1f} GiB are available: use smaller chunks"
        )
    return ClusterSize(int(workers), int(memory // workers))


def block_voxels(segmentation: Any) -> int:
    """The voxels of the largest block (chunk and halo) of a ChunkedSegmentation."""
    largest = 0
    for plan in segmentation.plans.values():
        voxels = 1
        for axis, pieces in enumerate(plan.pieces):
            voxels *= sum(len(range(*part.indices(segmentation.grid.chunks[axis][index]))) for index, part in pieces)
        largest = max(largest, voxels)
    return largest


@contextmanager
def local_cluster(size: ClusterSize, **options: Any) -> Iterator[Any]:
    """A Client on a LocalCluster of `size` single-threaded worker processes, its dashboard
    on a port the system picks; closed on exit."""
    from dask.distributed import Client, LocalCluster

    settings = {
        "n_workers": size.workers,
        "threads_per_worker": 1,
        "processes": True,
        "memory_limit": size.memory_limit,
        "dashboard_address": ":0",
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
    # scheduler is asked first, over a connection of our own.
    try:
        with quiet_logging():
            asyncio.run(ask())
            return distributed.Client(address, set_as_default=False, timeout=timeout)
    except Exception as error:
        raise ClusterError(f"cannot reach the Dask scheduler at {address} ({_first_line(error)})") from None


def close(client: Any, timeout: float = SCHEDULER_TIMEOUT) -> None:
    """Closes `client`, within `timeout` seconds, whether or not its scheduler is still there."""
    try:
        client.close(timeout=timeout)
    except Exception:
        pass  # a scheduler that is gone cannot be told


def wait_for_workers(client: Any, timeout: float = SCHEDULER_TIMEOUT) -> int:
    """The number of workers, once there is one; ClusterError after `timeout` seconds without."""
    deadline = time.monotonic() + timeout
    while True:
        count = len(client.scheduler_info(n_workers=-1).get("workers", {}))
        if count:
            return count
        if time.monotonic() >= deadline:
            raise ClusterError(f"the Dask scheduler at {address_of(client)} has no workers (waited {timeout:g} s)")
        time.sleep(0.1)


class Runner:
    """Computes Dask collections on a client: a progress bar over the tasks that finish (the
    chunks), failures turned into ClusterError. Its instances are the `run` argument of
    ome_zarr.write_label_image."""

    def __init__(
        self,
        client: Any,
        progress: bool = True,
        description: str = "chunks",
        worker_timeout: float = SCHEDULER_TIMEOUT,
        scheduler_silence: Optional[float] = None,
        stall_after_lost_worker: Optional[float] = None,
    ) -> None:
        self.client = client
        self.progress = progress
        self.description = description
        self.worker_timeout = worker_timeout
        self.scheduler_silence = SCHEDULER_SILENCE if scheduler_silence is None else scheduler_silence
        self.stall_after_lost_worker = (
            STALL_AFTER_LOST_WORKER if stall_after_lost_worker is None else stall_after_lost_worker
        )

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
                watch = Watch(self.scheduler_silence, stall_after_lost_worker=self.stall_after_lost_worker)
                for future, result in as_they_end(self.client, futures, watch, workers):
                    self._check(future)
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

    def _check(self, future: Any) -> None:
        from dask import distributed

        if future.status == "finished":
            return
        try:
            future.result()
        except distributed.client.FutureCancelledError as error:
            reason = getattr(error, "reason", None) or _first_line(error)
            if "scheduler-connection-lost" in str(reason):
                raise ClusterError("lost the connection to the Dask scheduler") from None
            raise ClusterError(f"Dask cancelled the segmentation ({reason})") from None
        except distributed.KilledWorker as error:
            raise ClusterError(
                f"a Dask worker died while segmenting ({_first_line(error)}); most likely it ran "
                "out of memory: use smaller chunks or fewer workers"
            ) from None
        except (OSError, distributed.comm.CommClosedError) as error:
            raise ClusterError(f"lost the connection to the Dask scheduler ({_first_line(error)})") from None


@dataclass(frozen=True)
class Watch:
    """The bounds of a wait on a cluster's tasks, in seconds: how long the scheduler may
    answer no look before it is taken as lost; how long it may have no worker (None: as long
    as it takes); and how long no task may end after a worker left (None: as long as it
    takes)."""

    scheduler_silence: float = SCHEDULER_SILENCE
    worker_wait: Optional[float] = None
    stall_after_lost_worker: Optional[float] = STALL_AFTER_LOST_WORKER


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
    workers: Optional[set] = None,
    on_alone: Optional[Callable[[], None]] = None,
) -> Iterator[Any]:
    """(future, result) as each future ends, its result taken then (one lost later with its
    worker would be computed again, and waiting for it must not stop the watch), errors
    included. Raises SchedulerLost, NoWorker or Stalled as `watch` bounds; `workers` are the
    ones known before the tasks started, and `on_alone` is called when the scheduler is first
    seen without a worker."""
    from dask import distributed

    ending = distributed.as_completed(futures, loop=client.loop, with_results=True, raise_errors=False)
    silent_since: Optional[float] = None
    alone_since: Optional[float] = None
    stalled_since: Optional[float] = None  # since a worker left, while no task has ended
    known = set(workers or ())
    address = address_of(client)  # the client forgets it once the scheduler is gone
    next_look = time.monotonic() + LOOK_EVERY
    while not ending.is_empty():
        if ending.has_ready():
            stalled_since = None
            yield from ending.next_batch(block=False)
            continue
        now = time.monotonic()
        if now >= next_look:
            seen = workers_of(client, watch.scheduler_silence / 3)  # three looks in a silence at least
            next_look = time.monotonic() + LOOK_EVERY
            silent_since = None if seen is not None else (silent_since or now)
            if silent_since is not None and time.monotonic() - silent_since >= watch.scheduler_silence:
                raise SchedulerLost(
                    f"lost the Dask scheduler at {address}: it answered nothing for {watch.scheduler_silence:g} s"
                )
            if seen is not None:
                if known - seen and stalled_since is None:
                    stalled_since = now
                known = seen
                if seen:
                    alone_since = None
                elif alone_since is None:
                    alone_since = now
                    if on_alone is not None:
                        on_alone()
        if watch.worker_wait is not None and alone_since is not None and now - alone_since >= watch.worker_wait:
            raise NoWorker(f"the Dask scheduler at {address} had no worker for {watch.worker_wait:g} s")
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


def workers_of(client: Any, within: float = SCHEDULER_TIMEOUT) -> Optional[set]:
    """The addresses of the scheduler's workers (None: it does not answer within `within`
    seconds, or SCHEDULER_TIMEOUT if that is less)."""
    try:
        # Bounded: a scheduler that is gone must not hold the watch.
        bound = min(SCHEDULER_TIMEOUT, within)
        return set(client.sync(client.scheduler.identity, callback_timeout=bound)["workers"])
    except Exception:
        return None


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


def _first_line(error: BaseException) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__
