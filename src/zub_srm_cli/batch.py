"""Many files at once: the plan of a batch, checked before any work, the job that segments one
file wherever it runs, local worker processes, and the report of each file's outcome."""

from __future__ import annotations

import itertools
import os
import sys
from collections.abc import Generator, Sequence
from contextlib import closing
from dataclasses import dataclass
from pathlib import Path

from zub_srm_cli import checking, memory, reading, running, writing
from zub_srm_cli.gate import Gate
from zub_srm_cli.vocabulary import Checked, Failure, InputError, Options, require
from zub_srm_cli.workers import WorkerDied, run_in_workers

Fingerprint = tuple[int, int, int]


@dataclass(frozen=True)
class Outcome:
    """How a job ended: the line that tells why it failed (None: it did not), and the warnings
    about its file, which the batch's own process reports (a worker's standard error may not
    be ours)."""

    problem: str | None = None
    warnings: tuple[str, ...] = ()
    chosen: str | None = None  # with -Q auto: the file and the Q chosen, printed on standard output


# Each job's outcome, in the order the jobs end.
Outcomes = Generator[Outcome, None, None]


def fingerprint(path: Path) -> Fingerprint | None:
    try:
        found = os.lstat(path)
    except OSError:
        return None
    return found.st_dev, found.st_ino, found.st_mtime_ns


@dataclass(frozen=True)
class Job:
    checked: Checked
    # The target as it was when the batch was planned (None: there was none), to tell the
    # outputs that this batch wrote.
    found: Fingerprint | None = None
    # The gate its output passes through, on a Dask cluster.
    through: Gate | None = None

    @property
    def source(self) -> Path:
        return self.checked.source

    @property
    def target(self) -> Path:
        return self.checked.target

    def written(self) -> bool:
        """Whether this batch has written the job's output (one attempt at it, at least)."""
        now = fingerprint(self.target)
        return now is not None and now != self.found


@dataclass(frozen=True)
class Plan:
    jobs: list[Job]
    refused: list[Outcome]  # inputs whose header the checks refused: failed before any work
    skipped: int  # inputs whose output exists, with --skip-existing

    @property
    def files(self) -> int:
        return len(self.jobs) + len(self.refused)


def run_job(job: Job) -> Outcome:
    """Segments one file."""
    if not job.checked.options.force and job.written():
        return Outcome()  # by an earlier attempt: Dask runs a task again when it loses its result
    warnings: list[str] = []
    try:
        done = running.segment_and_write(job.checked, warnings.append, job.through)
    except Failure as error:  # a bad file must not stop the others
        return Outcome(str(error), tuple(warnings))
    chosen = f"{job.source}: {done.scale_text()}" if done.chosen_q else None
    return Outcome(None, tuple(warnings), chosen)


def plan(sources: Sequence[Path], out_dir: Path, options: Options, skip_existing: bool) -> Plan:
    """One job per input, each writing the input's file name into `out_dir`, all checked
    before any work; makes `out_dir` if it is missing. An input whose header is refused is
    that file's failure; any other problem refuses the whole batch."""
    claimed: dict[Path, Path] = {}
    for source in sources:
        reading.check_input(source)
        target = out_dir / source.name
        checking.check_output_name(target, options)
        if target in claimed:
            raise InputError(f"{claimed[target]} and {source} would both write {target}")
        claimed[target] = source
    made = not out_dir.exists()
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise InputError(f"{out_dir}: cannot make this folder ({error.strerror or error})") from None
    try:
        planned = _check_targets(claimed, out_dir, options, skip_existing)
    except InputError:
        if made:
            out_dir.rmdir()
        raise
    writing.remove_stale(out_dir, [target.name for target in claimed])
    return planned


def _check_targets(claimed: dict[Path, Path], out_dir: Path, options: Options, skip_existing: bool) -> Plan:
    checking.check_folder_writable(out_dir)
    pending: list[tuple[Path, Path, Fingerprint | None]] = []
    existing: list[Path] = []
    for target, source in claimed.items():
        if not checking.check_target(source, target):
            pending.append((source, target, None))
        elif not skip_existing:
            if not options.force:
                existing.append(target)
            pending.append((source, target, fingerprint(target)))
    if existing:
        more = f", and {len(existing) - 1} more outputs" if len(existing) > 1 else ""
        raise InputError(f"{existing[0]}: already exists{more} (add --force to overwrite, or --skip-existing to skip)")
    jobs: list[Job] = []
    refused: list[Outcome] = []
    for source, target, found in pending:
        try:
            jobs.append(Job(checking.check_contents(source, target, options), found))
        except InputError as error:
            refused.append(Outcome(str(error)))
    return Plan(jobs, refused, len(claimed) - len(pending))


def default_worker_count(jobs: Sequence[Job]) -> int:
    """One worker per CPU, fewer where the largest files would not fit in memory together."""
    peaks = [memory.peak_bytes(job.checked) for job in jobs]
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


def tell(line: str) -> None:
    """Prints a line on standard error, above the progress bar."""
    require("tqdm", "cli").tqdm.write(f"zub-srm: {line}", file=sys.stderr)


def report(planned: Plan, outcomes: Outcomes) -> int:
    """Shows progress, reports each file's warnings and failure on standard error; returns the
    failure count.

    The outcomes' generator is closed at the end, an interrupt's included: its workers end."""
    tqdm = require("tqdm", "cli").tqdm
    failed = 0
    with closing(outcomes) as each, tqdm(total=planned.files, unit="image", file=sys.stderr, disable=None) as bar:
        for outcome in itertools.chain(planned.refused, each):
            for warning in outcome.warnings:
                bar.write(f"zub-srm: warning: {warning}", file=sys.stderr)
            if outcome.problem is not None:
                failed += 1
                bar.write(f"zub-srm: error: {outcome.problem}", file=sys.stderr)
            if outcome.chosen is not None:
                bar.write(outcome.chosen, file=sys.stdout)
            bar.update()
    return failed
