"""Many files at once: on a local process pool, or on a Dask distributed cluster."""

from __future__ import annotations

import multiprocessing
import sys
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence

from zub_srm_cli.images import InputError, first_line, require, segment_file


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path
    Q: float
    grey: bool
    cast: Optional[str]
    force: bool


def run_job(job: Job) -> Optional[str]:
    """Segments one file; returns None, or the line that tells why it failed."""
    try:
        segment_file(job.source, job.target, job.Q, grey=job.grey, cast=job.cast, force=job.force)
    except InputError as error:
        return str(error)
    except Exception as error:  # a bad file must not stop the others
        return f"{job.source}: {type(error).__name__}: {first_line(error)}"
    return None


def plan(
    sources: Sequence[Path], out_dir: Path, Q: float, grey: bool, cast: Optional[str], force: bool
) -> List[Job]:
    """One job per input, each writing the input's file name into `out_dir`."""
    jobs: List[Job] = []
    claimed: Dict[Path, Path] = {}
    for source in sources:
        target = out_dir / source.name
        if target in claimed:
            raise InputError(f"{claimed[target]} and {source} would both write {target}")
        claimed[target] = source
        jobs.append(Job(source, target, Q, grey, cast, force))
    return jobs


def on_pool(jobs: Sequence[Job], workers: int) -> Iterator[Optional[str]]:
    if workers == 1:
        for job in jobs:
            yield run_job(job)
        return
    # Fresh interpreters: forking a process that runs threads is unsafe.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = {pool.submit(run_job, job): job for job in jobs}
        try:
            for future in as_completed(futures):
                yield _outcome(futures[future], future)
        finally:
            for future in futures:
                future.cancel()


def on_cluster(jobs: Sequence[Job], address: str) -> Iterator[Optional[str]]:
    distributed = require("dask.distributed", "dask")
    try:
        client = distributed.Client(address, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as error:
        raise InputError(f"cannot reach the Dask scheduler at {address} ({first_line(error)})") from None
    # The workers' own folders are not ours: they get the paths whole.
    jobs = [replace(job, source=job.source.absolute(), target=job.target.absolute()) for job in jobs]
    with client:
        futures = client.map(run_job, jobs, pure=False)
        by_future = dict(zip(futures, jobs))
        for future in distributed.as_completed(futures, loop=client.loop):
            yield _outcome(by_future[future], future)


def _outcome(job: Job, future: Any) -> Optional[str]:
    try:
        result: Optional[str] = future.result()
        return result
    except Exception as error:  # the worker itself failed, or could not run the job
        return f"{job.source}: {type(error).__name__}: {first_line(error)}"


def run(jobs: Sequence[Job], outcomes: Iterable[Optional[str]]) -> int:
    """Shows progress, reports each failed file on standard error; returns the failure count."""
    tqdm = require("tqdm", "cli").tqdm
    failed = 0
    with tqdm(total=len(jobs), unit="image", file=sys.stderr, disable=None) as bar:
        for problem in outcomes:
            if problem is not None:
                failed += 1
                bar.write(f"zub-srm: error: {problem}", file=sys.stderr)
            bar.update()
    return failed
