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


def _seam(name: str, call: Callable[..., Any]) -> Callable[..., Any]:
    # The os function is looked up at each call, so that a test (or a tool)
    # that replaces os.write after this import still sees every write.
    def through(*args: Any) -> Any:
        if hook is not None:
            hook(name)
        return getattr(os, call.__name__)(*args)

    through.__name__ = name
    return through


open = _seam("open", os.open)  # noqa: A001 (the system call's own name)
write = _seam("write", os.write)
fsync = _seam("fsync", os.fsync)
replace = _seam("replace", os.replace)
unlink = _seam("unlink", os.unlink)
fstat = _seam("fstat", os.fstat)
fchmod = _seam("fchmod", os.fchmod)
preadv = _seam("preadv", os.preadv)
