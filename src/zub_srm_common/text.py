"""How an error is told in one line."""

from __future__ import annotations

__all__ = ["first_line"]


def first_line(error: BaseException, at_most: int | None = None) -> str:
    """The first line of `error`'s message (its first `at_most` characters, if given), or its
    type's name when it has none."""
    text = str(error).strip()
    return text.splitlines()[0][:at_most] if text else type(error).__name__
