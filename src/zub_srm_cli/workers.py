"""Worker processes for batch runs, one job at a time each, so that the death of a worker
(as the out-of-memory killer's SIGKILL) loses only the job it was running: a new worker
takes its place and the others go on."""

from __future__ import annotations

import multiprocessing
import signal
import time
from collections import deque
from collections.abc import Generator, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from multiprocessing.connection import wait
from typing import Any, Callable

# How long ended workers may take to clean up (remove their temporary file) before they
# are killed. A worker inside the segmenter, which holds no temporary file yet, cannot
# handle a signal until the segmenter returns.
GRACE_SECONDS = 2.0


@dataclass(frozen=True)
class WorkerDied:
    """The outcome of a job whose worker process died while running it."""

    exitcode: int | None

    def describe(self) -> str:
        code = self.exitcode
        if code is None or code >= 0:
            return f"its worker process died (exit status {code})"
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        likely = ", most likely for lack of memory" if -code == signal.SIGKILL else ""
        return f"its worker process died (killed by {name}{likely})"


def _serve(connection: Any, function: Callable[[Any], Any]) -> None:
    """A worker's loop: runs `function` on each item received, sends back what it returns."""
    # The batch's own process decides what an interrupt ends; SIGTERM, from it or anyone,
    # ends the job through an exception, so that its temporary file is removed.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _exit_on_sigterm)
    try:
        while True:
            try:
                item = connection.recv()
            except (EOFError, OSError):
                return
            if item is None:
                return
            outcome = function(item)
            try:
                connection.send(outcome)
            except OSError:  # the batch is gone (killed): nobody is left to tell
                return
    finally:
        # No job left to clean up after: a SIGTERM while the interpreter ends (the batch ends
        # the workers it told to exit that have not yet) ends the process at once, rather
        # than raising inside its exit handlers (logging's among them) and printing there.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _exit_on_sigterm(signum: int, frame: Any) -> None:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise SystemExit(128 + signum)


@contextmanager
def _interrupts_ignored() -> Iterator[None]:
    # A worker starts with SIGINT ignored, inherited, so that a Ctrl-C while it imports
    # prints no traceback.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class _Worker:
    def __init__(self, context: Any, function: Callable[[Any], Any]) -> None:
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_serve, args=(theirs, function), daemon=True)
        with _interrupts_ignored():
            self.process.start()
        theirs.close()
        self.job = -1

    def give(self, job: int, item: Any) -> bool:
        self.job = job
        try:
            self.connection.send(item)
            return True
        except OSError:  # it has died meanwhile
            return False

    def receive(self) -> Any:
        """What the job returned, or a WorkerDied if the worker ended without sending it."""
        if self.connection.poll():
            try:
                return self.connection.recv()
            except (EOFError, OSError):
                pass
        return self.died()

    def died(self) -> WorkerDied:
        self.process.join()
        return WorkerDied(self.process.exitcode)


def run_in_workers(
    function: Callable[[Any], Any], items: Sequence[Any], count: int
) -> Generator[tuple[int, Any], None, None]:
    """Runs `function` on each item in up to `count` fresh worker processes; yields each item's
    index and what `function` returned, or a WorkerDied, in the order the jobs end.

    `function` and the items are pickled: `function` must be a module's top-level function.
    When this generator is closed early, or an exception (an interrupt) stops it, the workers
    are ended and waited for.
    """
    # Fresh interpreters: forking a process that runs threads is unsafe.
    context = multiprocessing.get_context("spawn")
    pending: deque[int] = deque(range(len(items)))
    started: list[_Worker] = []
    idle: list[_Worker] = []
    busy: list[_Worker] = []
    try:
        while pending or busy:
            while pending and len(busy) < count:
                while idle and not idle[-1].process.is_alive():
                    idle.pop()  # it died idle: no job is lost with it
                if not idle:
                    started.append(_Worker(context, function))
                    idle.append(started[-1])
                worker, job = idle.pop(), pending.popleft()
                if worker.give(job, items[job]):
                    busy.append(worker)
                else:
                    yield job, worker.died()
            if not pending:
                for worker in idle:
                    worker.give(-1, None)  # no more work: it exits
                idle.clear()
            if not busy:
                continue
            ready = set(wait([w.connection for w in busy] + [w.process.sentinel for w in busy]))
            for worker in [w for w in busy if w.connection in ready or w.process.sentinel in ready]:
                busy.remove(worker)
                outcome = worker.receive()
                if not isinstance(outcome, WorkerDied) and worker.process.is_alive():
                    idle.append(worker)
                yield worker.job, outcome
    finally:
        _end(started)


def _end(workers: Sequence[_Worker]) -> None:
    for worker in workers:
        if worker.process.is_alive():
            worker.process.terminate()
    deadline = time.monotonic() + GRACE_SECONDS
    for worker in workers:
        worker.process.join(max(0.0, deadline - time.monotonic()))
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()
        worker.connection.close()
