"""A batch on a Dask distributed cluster: connecting, sending the jobs, waiting a bounded time
for a worker when none is left, and reporting at the end what is on disk."""

from __future__ import annotations

import importlib.util
from collections.abc import Sequence
from dataclasses import replace
from pathlib import Path
from typing import Any

from zub_srm_cli.batch import Job, Outcome, Outcomes, run_job, tell
from zub_srm_cli.gate import OpenGate
from zub_srm_cli.vocabulary import InputError, first_line, require
from zub_srm_common.dask_bounds import BATCH_SCHEDULER_SILENCE, BATCH_SCHEDULER_TIMEOUT, WORKER_WAIT

# What a Dask worker must be able to import to run a job.
WORKER_MODULES = ("zub_srm_cli", "zub_srm_common", "zub_srm")
# The default and the help of every command's --wait-for-workers.
DEFAULT_WORKER_WAIT = WORKER_WAIT
WORKER_WAIT_HELP = (
    "with --scheduler: how long to wait for a worker while the scheduler has none (at the start, "
    f"or once its workers are gone) before the run stops and says so (default: {WORKER_WAIT:g})"
)


def on_cluster(jobs: Sequence[Job], address: str, out_dir: Path, worker_wait: float = DEFAULT_WORKER_WAIT) -> Outcomes:
    """Runs the jobs on the cluster of the scheduler at `address`; gives up the files not
    written once the scheduler has had no worker for `worker_wait` seconds.

    Connects, and checks the workers, before it returns: a problem there refuses the batch
    before any file's outcome is told."""
    require("dask.distributed", "dask")
    dask = require("dask", "dask")
    from zub_srm_dask import cluster as dask_cluster

    configured = dask.utils.parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"))
    timeout = min(BATCH_SCHEDULER_TIMEOUT, configured)
    with dask_cluster.quiet_logging():
        try:
            client = dask_cluster.reach(address, timeout)
        except dask_cluster.ClusterError as error:
            raise InputError(str(error)) from None
        try:
            _check_workers(client, address, timeout)
        except BaseException:
            dask_cluster.close(client, timeout)
            raise
    return _outcomes(client, jobs, address, out_dir, worker_wait, timeout)


def _outcomes(
    client: Any, jobs: Sequence[Job], address: str, out_dir: Path, worker_wait: float, timeout: float
) -> Outcomes:
    from zub_srm_dask import cluster as dask_cluster

    unsettled: list[tuple[Job, str]] = []  # jobs whose outcome only the disk can tell
    with dask_cluster.quiet_logging():
        gate = OpenGate(out_dir)
        try:
            # The workers' own folders are not ours: they get the paths whole.
            jobs = [
                replace(
                    job,
                    checked=replace(job.checked, source=job.source.absolute(), target=job.target.absolute()),
                    through=gate.gate,
                )
                for job in jobs
            ]
            futures = client.map(run_job, jobs, pure=False)
            job_of = {future.key: job for future, job in zip(futures, jobs)}
            ended = set()
            try:
                # No bound on a stall after a lost worker: each file's task is retried or told.
                watch = dask_cluster.Watch(BATCH_SCHEDULER_SILENCE, worker_wait, stall_after_lost_worker=None)

                def alone() -> None:
                    tell(
                        f"warning: the Dask scheduler at {address} has no worker; waiting up to "
                        f"{worker_wait:g} s for one"
                    )

                for future, result in dask_cluster.as_they_end(client, futures, watch, on_alone=alone):
                    ended.add(future.key)
                    outcome = _outcome(job_of[future.key], result, address)
                    if isinstance(outcome, str):
                        unsettled.append((job_of[future.key], outcome))
                    else:
                        yield outcome
            except dask_cluster.NoWorker:
                client.cancel(futures)
                tell(
                    f"error: waited {worker_wait:g} s for a worker at {address}, which has none: stopping; "
                    "the files not written follow"
                )
                unsettled += [
                    (job, f"{job.source}: not segmented: no Dask worker at {address}")
                    for job in (job_of[future.key] for future in futures if future.key not in ended)
                ]
            except dask_cluster.SchedulerLost:
                unsettled += [
                    (job, f"{job.source}: not segmented: lost the connection to the Dask scheduler at {address}")
                    for job in (job_of[future.key] for future in futures if future.key not in ended)
                ]
        finally:
            gate.close()  # no output appears after this: what is on disk now is the outcome
            dask_cluster.close(client, timeout)
    for job, problem in unsettled:
        yield Outcome() if job.written() else Outcome(problem)


def _check_workers(client: Any, address: str, timeout: float) -> None:
    # A worker that cannot import the job's module cannot even read the task, and leaves.
    try:
        found = {name: client.run(importlib.util.find_spec, name, callback_timeout=timeout) for name in WORKER_MODULES}
    except TimeoutError:
        raise InputError(f"the Dask scheduler at {address} or its workers answered nothing for {timeout:g} s") from None
    missing = [name for name, specs in found.items() if any(spec is None for spec in specs.values())]
    if missing:
        raise InputError(
            f"the Dask workers of {address} cannot import {' and '.join(missing)}: install zub_srm[cli] on them"
        )


def _outcome(job: Job, result: Any, address: str) -> Outcome | str:
    """The outcome of a job from what its future ended with: what the job returned, what its
    task raised (as a type, value and traceback), or why it was cancelled. For a task lost with
    its scheduler, the line to tell if its output is not on disk once no worker can write it."""
    if isinstance(result, Outcome):
        return result
    if job.written():
        return Outcome()
    if isinstance(result, tuple) and len(result) == 3 and isinstance(result[1], BaseException):
        error = result[1]  # the worker itself failed, or the task could not run
        return Outcome(f"{job.source}: {type(error).__name__}: {first_line(error)}")
    if isinstance(result, BaseException):
        reason = getattr(result, "reason", None) or first_line(result)
        if reason == "scheduler-connection-lost":
            return f"{job.source}: not segmented: lost the connection to the Dask scheduler at {address}"
        return Outcome(f"{job.source}: not segmented: Dask cancelled its task ({reason})")
    return Outcome(f"{job.source}: its task returned {result!r}")
