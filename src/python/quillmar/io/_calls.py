"""The system calls of the package's file code that can fail, through one
seam: the writes, flushes, renames and opens of segment files and of outputs,
the reads of rows, the engine's mapping, and the collection's catalogue steps.

``hook`` is None except in tests, which set it to a function called with the
call's name before the call runs; it may raise in the call's place (an
injected fault), so that every failure path of a write can be walked through
one call at a time."""

from __future__ import annotations

import os
from typing import Any, Callable, Optional

__all__ = ["fchmod", "fstat", "fsync", "hook", "open", "point", "preadv", "replace", "unlink", "write"]

hook: Optional[Callable[[str], None]] = None


def point(name: str) -> None:
    """A step that can fail (``name``), for the hook to fail."""
    if hook is not None:
        hook(name)


def _seam(name: str) -> Callable[..., Any]:
    def through(*args: Any) -> Any:
        if hook is not None:
            hook(name)
        # Looked up at each call: whatever replaced the os function since
        # (a debugger, a test's stand-in) still sees the call.
        return getattr(os, name)(*args)

    through.__name__ = name
    return through


open = _seam("open")  # noqa: A001 (the system call's own name)
write = _seam("write")
fsync = _seam("fsync")
replace = _seam("replace")
unlink = _seam("unlink")
fstat = _seam("fstat")
fchmod = _seam("fchmod")
preadv = _seam("preadv")
