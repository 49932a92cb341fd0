"""Every bound in time of a run on Dask distributed, in seconds: reaching a scheduler, waiting
for workers, and when a scheduler, a worker or the whole run is taken as lost. The chunked path
(``zub_srm_dask.cluster``) and the command's batches (``zub_srm_cli.cluster``) both take them
from here, so that each command waits alike and says so alike."""

from __future__ import annotations

__all__ = [
    "BATCH_SCHEDULER_SILENCE",
    "BATCH_SCHEDULER_TIMEOUT",
    "LOOK_EVERY",
    "POLL_EVERY",
    "SCHEDULER_SILENCE",
    "SCHEDULER_TIMEOUT",
    "STALL_AFTER_LOST_WORKER",
    "WORKER_SILENCE",
    "WORKER_WAIT",
]

# To reach a scheduler, and for workers to appear when a library call gives no wait of its own.
SCHEDULER_TIMEOUT = 10.0
# While a run waits: seconds between looks at the scheduler, each look bounded by
# SCHEDULER_TIMEOUT, and how long it may leave every look unanswered before it is taken as
# lost (one that is stopped or cut off keeps its connection open and cancels nothing).
LOOK_EVERY = 1.0
SCHEDULER_SILENCE = 3 * SCHEDULER_TIMEOUT
POLL_EVERY = 0.05
# Seconds a worker may send the scheduler no heartbeat (it sends one every second or less
# while it lives, busy or not: its tasks run beside its event loop) before the run takes it as
# stopped or cut off and has the scheduler let it go, so that its tasks run elsewhere. Dask's
# own bound (its worker TTL) is five minutes.
WORKER_SILENCE = 30.0
# Seconds a run may go without a task ending once a worker left mid-run: Dask computes again
# what was lost with it, but a worker fetching from the lost one can wait on it for good. Long,
# so that a chunk's own task (minutes for the largest chunks) is not taken for a stall.
STALL_AFTER_LOST_WORKER = 600.0
# How long a command waits for a worker while the scheduler has none (at the start, or once
# its workers are gone), unless --wait-for-workers says: `segment IMAGE.zarr` and `batch` alike.
WORKER_WAIT = 60.0
# A batch sends one small task per file: it reaches its scheduler within this (or Dask's own
# connect timeout, if shorter), and takes it as lost after this many seconds of silence.
BATCH_SCHEDULER_TIMEOUT = 5.0
BATCH_SCHEDULER_SILENCE = 3 * BATCH_SCHEDULER_TIMEOUT
