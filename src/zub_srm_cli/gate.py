"""The gate through which a Dask batch's workers put their outputs in place.

A worker that lost its scheduler goes on with the files it was segmenting, and the batch that
sent them cannot know when they end. The batch's process holds a gate file open in the output
folder while it runs; a worker moves an output into place only while the gate is open, and the
batch closes the gate before it reports what is on disk, so that no output appears afterwards.
A gate left by a batch that was killed is removed by the next one (see writing.remove_stale).
"""

from __future__ import annotations

import fcntl
import os
import re
import secrets
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from zub_srm_cli.vocabulary import WorkError

GATE_NAME = re.compile(r"\.zub-srm-batch\.[0-9a-f]{8}\.gate")


@dataclass(frozen=True)
class Gate:
    """What a job needs to pass the gate: its path (absolute, as workers see it)."""

    path: Path

    @contextmanager
    def passing(self, output: Path) -> Iterator[None]:
        """Holds the gate open while `output` is moved into place; refuses once it is closed."""
        try:
            descriptor = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            raise WorkError(f"{output}: not written: the batch that asked for it has ended") from None
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_SH)  # waits while the batch closes the gate
            except OSError:
                pass  # a file system without locks: the gate still closes, without waiting for this
            if os.fstat(descriptor).st_nlink == 0:
                raise WorkError(f"{output}: not written: the batch that asked for it has ended")
            yield
        finally:
            os.close(descriptor)


class OpenGate:
    """The batch's side of the gate: open from its creation until close()."""

    def __init__(self, folder: Path) -> None:
        self.descriptor: int | None = None
        while True:
            path = folder.absolute() / f".zub-srm-batch.{secrets.token_hex(4)}.gate"
            try:
                self.descriptor = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC)
                break
            except FileExistsError:
                continue
        self.gate = Gate(path)
        try:
            fcntl.flock(self.descriptor, fcntl.LOCK_SH)  # tells a later batch that this one is alive
        except OSError:
            pass  # a file system without locks: the gate still closes when this batch ends

    def close(self) -> None:
        """Waits for the outputs being moved into place, then closes the gate for good."""
        if self.descriptor is None:
            return
        try:
            fcntl.flock(self.descriptor, fcntl.LOCK_EX)
        except OSError:
            pass
        try:
            os.unlink(self.gate.path)
        except OSError:
            pass
        os.close(self.descriptor)
        self.descriptor = None
