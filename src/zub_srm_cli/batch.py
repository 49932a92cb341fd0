"""Many files at once: on local worker processes, or on a Dask distributed cluster."""

from __future__ import annotations

import asyncio
import importlib.util
import logging
import os
import sys
from contextlib import closing, contextmanager
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Dict, Generator, Iterator, List, Optional, Sequence, Tuple

from zub_srm_cli import images, memory, pipeline, reading, writing
from zub_srm_cli.images import InputError, Options, first_line, require
from zub_srm_cli.workers import WorkerDied, run_in_workers

# Seconds to wait for a Dask scheduler to answer, at most.
SCHEDULER_TIMEOUT = 5.0
# What a Dask worker must be able to import to run a job.
WORKER_MODULES = ("zub_srm_cli", "zub_srm")

Fingerprint = Tuple[int, int, int]


@dataclass(frozen=True)
class Outcome:
    """How a job ended: the line that tells why it failed (None: it did not), and the warnings
    about its file, which the batch's own process reports (a worker's standard error may not
    be ours)."""

    problem: Optional[str] = None
    warnings: Tuple[str, ...] = ()


# Each job's outcome, in the order the jobs end.
Outcomes = Generator[Outcome, None, None]


def fingerprint(path: Path) -> Optional[Fingerprint]:
    try:
        found = os.stat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino, found.st_mtime_ns


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path
    options: Options
    # The target as it was when the batch was planned (None: there was none), to tell the
    # outputs that this batch wrote.
    found: Optional[Fingerprint] = None

    def written(self) -> bool:
        """Whether this batch has written the job's output (one attempt at it, at least)."""
        now = fingerprint(self.target)
        return now is not None and now != self.found


@dataclass(frozen=True)
class Plan:
    jobs: List[Job]
    skipped: int  # inputs whose output exists, with --skip-existing


def run_job(job: Job) -> Outcome:
    """Segments one file."""
    if not job.options.force and job.written():
        return Outcome()  # by an earlier attempt: Dask runs a task again when it loses its result
    warnings: List[str] = []
    try:
        pipeline.segment_and_write(job.source, job.target, job.options, warnings.append)
    except InputError as error:
        return Outcome(str(error), tuple(warnings))
    except Exception as error:  # a bad file must not stop the others
        return Outcome(f"{job.source}: {type(error).__name__}: {first_line(error)}", tuple(warnings))
    return Outcome(None, tuple(warnings))


def plan(sources: Sequence[Path], out_dir: Path, options: Options, skip_existing: bool) -> Plan:
    """One job per input, each writing the input's file name into `out_dir`, all checked
    before any work; makes `out_dir` if it is missing."""
    claimed: Dict[Path, Path] = {}
    for source in sources:
        reading.check_input(source)
        target = out_dir / source.name
        writing.check_format(target, options.labels)
        if target in claimed:
            raise InputError(f"{claimed[target]} and {source} would both write {target}")
        claimed[target] = source
    made = not out_dir.exists()
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise InputError(f"{out_dir}: cannot make this folder ({error.strerror or error})") from None
    try:
        return _check_targets(claimed, out_dir, options, skip_existing)
    except InputError:
        if made:
            out_dir.rmdir()
        raise


def _check_targets(claimed: Dict[Path, Path], out_dir: Path, options: Options, skip_existing: bool) -> Plan:
    writing.check_folder_writable(out_dir)
    jobs: List[Job] = []
    existing: List[Path] = []
    for target, source in claimed.items():
        writing.check_target(target, source)
        found = fingerprint(target)
        if found is not None and skip_existing:
            continue
        if found is not None and not options.force:
            existing.append(target)
        jobs.append(Job(source, target, options, found))
    if existing:
        more = f", and {len(existing) - 1} more outputs" if len(existing) > 1 else ""
        raise InputError(
            f"{existing[0]}: already exists{more} (add --force to overwrite, or --skip-existing to skip)"
        )
    return Plan(jobs, len(claimed) - len(jobs))


def default_worker_count(jobs: Sequence[Job]) -> int:
    """One worker per CPU, fewer where the largest files would not fit in memory together."""
    peaks = []
    for job in jobs:
        try:
            with reading.open_image(job.source, job.options.series) as opened:
                layout = images.check_header(opened.header, job.source, job.options)
            peaks.append(memory.peak_bytes(opened.header, layout))
        except InputError:
            continue  # the job reports it
    return memory.worker_count(peaks, memory.usable_cpus(), memory.available_bytes())


def on_pool(jobs: Sequence[Job], workers: int, in_process: bool) -> Outcomes:
    """Runs the jobs one after the other in this process, or in up to `workers` processes."""
    if in_process:
        for job in jobs:
            yield run_job(job)
        return
    with closing(run_in_workers(run_job, jobs, min(workers, len(jobs)))) as outcomes:
        for index, outcome in outcomes:
            if isinstance(outcome, WorkerDied):
                yield Outcome(f"{jobs[index].source}: {outcome.describe()}")
            else:
                yield outcome


def on_cluster(jobs: Sequence[Job], address: str) -> Outcomes:
    distributed = require("dask.distributed", "dask")
    dask = require("dask", "dask")
    try:
        distributed.comm.get_address_host_port(address)
    except ValueError:
        raise InputError(f"{address}: not a Dask scheduler address, such as tcp://HOST:8786") from None
    configured = dask.utils.parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"))
    timeout = min(SCHEDULER_TIMEOUT, configured)
    # The workers' own folders are not ours: they get the paths whole.
    jobs = [replace(job, source=job.source.absolute(), target=job.target.absolute()) for job in jobs]
    with _logging_off():
        client = _connect(distributed, address, timeout)
        try:
            _check_workers(client, address)
            futures = client.map(run_job, jobs, pure=False)
            job_of = {future.key: job for future, job in zip(futures, jobs)}
            for future in distributed.as_completed(futures, loop=client.loop):
                yield _outcome(job_of[future.key], future, address)
        finally:
            try:
                client.close(timeout=timeout)
            except Exception:
                pass  # a scheduler that is gone cannot be told


def _connect(distributed: Any, address: str, timeout: float) -> Any:
    # A Client that fails to connect hangs in its finaliser and prints a traceback there:
    # the scheduler is asked first, over a connection of our own.
    async def ask() -> None:
        comm = await distributed.comm.connect(address, timeout=timeout)
        await comm.close()

    try:
        asyncio.run(ask())
        return distributed.Client(address, set_as_default=False, timeout=timeout)
    except Exception as error:
        raise InputError(f"cannot reach the Dask scheduler at {address} ({first_line(error)})") from None


def _check_workers(client: Any, address: str) -> None:
    # A worker that cannot import the job's module cannot even read the task, and leaves.
    missing = [
        name
        for name in WORKER_MODULES
        if any(spec is None for spec in client.run(importlib.util.find_spec, name).values())
    ]
    if missing:
        raise InputError(
            f"the Dask workers of {address} cannot import {' and '.join(missing)}: "
            "install zub_srm[cli] on them"
        )


def _outcome(job: Job, future: Any, address: str) -> Outcome:
    try:
        result: Outcome = future.result()
        return result
    except Exception as error:  # the worker itself failed, or the task could not run
        if job.written():
            return Outcome()
        if future.cancelled():
            reason = getattr(error, "reason", None) or first_line(error)
            if reason == "scheduler-connection-lost":
                return Outcome(f"{job.source}: not segmented: lost the connection to the Dask scheduler at {address}")
            return Outcome(f"{job.source}: not segmented: Dask cancelled its task ({reason})")
        return Outcome(f"{job.source}: {type(error).__name__}: {first_line(error)}")


@contextmanager
def _logging_off() -> Iterator[None]:
    """Silences Dask's logging (reconnection attempts, lost workers) while a batch runs: each
    file's outcome is told in one line instead."""
    previous = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(previous)


def run(jobs: Sequence[Job], outcomes: Outcomes) -> int:
    """Shows progress, reports each file's warnings and failure on standard error; returns the
    failure count.

    The outcomes' generator is closed at the end, an interrupt's included: its workers end."""
    tqdm = require("tqdm", "cli").tqdm
    failed = 0
    with closing(outcomes) as each, tqdm(total=len(jobs), unit="image", file=sys.stderr, disable=None) as bar:
        for outcome in each:
            for warning in outcome.warnings:
                bar.write(f"zub-srm: warning: {warning}", file=sys.stderr)
            if outcome.problem is not None:
                failed += 1
                bar.write(f"zub-srm: error: {outcome.problem}", file=sys.stderr)
            bar.update()
    return failed
