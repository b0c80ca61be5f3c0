"""The bounds of a caller's SQL ``where``: the functions it may call, the
time it may take, the memory and the string lengths it may build, and the
signals (Ctrl-C, the command line's SIGTERM) that stop it.

SQLite runs the statement in C with the interpreter lock released; a
progress handler brings it back to Python every few thousand virtual-machine
steps. That is where the clock is read, and where Python's own signal
handlers get to run: whatever they raise (``KeyboardInterrupt``, the command
line's termination) ends the statement and is raised again once SQLite has
let go of it.
"""

from __future__ import annotations

import sqlite3
import sys
import threading
import time
from typing import Any, Callable, Dict, Generator, List, Optional

__all__ = [
    "ALLOWED_FUNCTIONS",
    "DEFAULT_SECONDS",
    "HEAP_LIMIT",
    "LENGTH_LIMIT",
    "quoted",
    "run_bounded",
    "seconds_value",
]

#: The time budget of a ``where`` unless the collection or the call sets one.
DEFAULT_SECONDS = 30.0
#: SQLite's hard heap limit, set for the process the first time a ``where``
#: runs (SQLite's heap is one per process; a lower limit already set stays).
#: It is well above what the package's own statements take: the largest id
#: BLOB an ``add`` registers is 512 MiB, bound and copied once.
HEAP_LIMIT = 2 << 30
#: The longest string or BLOB a ``where`` may make (``Connection.setlimit``,
#: Python 3.11 and later; on older Pythons the heap limit bounds it).
LENGTH_LIMIT = 16 << 20
#: Virtual-machine steps between two calls of the progress handler.
_STEPS = 2000
#: Characters of a ``where`` quoted in an error message.
_QUOTED = 200

#: The functions a ``where`` may call: comparison and logic, strings, numbers
#: and math, dates and times, JSON. Anything else (``randomblob``,
#: ``zeroblob``, ``fts3_tokenizer``, ``load_extension``, ``sqlite_*``, the
#: aggregate ``group_concat``) is refused by name.
ALLOWED_FUNCTIONS = frozenset(
    """
    abs coalesce ifnull iif if nullif likely unlikely likelihood min max typeof
    count sum total avg
    length octet_length lower upper trim ltrim rtrim substr substring replace
    instr like glob char unicode hex unhex quote printf format concat concat_ws
    soundex
    round sign ceil ceiling floor trunc mod pow power sqrt exp ln log log2 log10
    pi radians degrees sin cos tan asin acos atan atan2 sinh cosh tanh asinh
    acosh atanh
    date time datetime julianday unixepoch strftime timediff
    json jsonb json_array jsonb_array json_array_length json_error_position
    json_extract jsonb_extract json_insert jsonb_insert json_object jsonb_object
    json_patch jsonb_patch json_quote json_remove jsonb_remove json_replace
    jsonb_replace json_set jsonb_set json_type json_valid -> ->>
    """.split()
)

_heap_lock = threading.Lock()
_heap_limited = False


def quoted(where: str) -> str:
    """``where`` as an error message quotes it: at most 200 characters."""
    if len(where) <= _QUOTED:
        return repr(where)
    return f"{where[:_QUOTED]!r}... ({len(where)} characters)"


def seconds_value(seconds: Any, name: str = "where_seconds") -> Optional[float]:
    """A time budget as given by a caller: a positive number of seconds, or
    None for no limit."""
    if seconds is None:
        return None
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        try:
            import numpy as np

            if isinstance(seconds, (np.integer, np.floating)) and not isinstance(seconds, np.bool_):
                seconds = float(seconds)
            else:
                raise TypeError
        except TypeError:
            raise TypeError(
                f"{name} must be a number of seconds or None, not {type(seconds).__name__}"
            ) from None
    value = float(seconds)
    if not value > 0:  # NaN too
        raise ValueError(f"{name} must be more than 0 seconds (or None for no limit), got {seconds!r}")
    return value


def _limit_heap() -> None:
    """Sets SQLite's heap limit for the process (through a connection of its
    own: the limit is SQLite's, not a connection's)."""
    global _heap_limited
    with _heap_lock:
        if _heap_limited:
            return
        db = sqlite3.connect(":memory:")
        try:
            (current,) = db.execute("PRAGMA hard_heap_limit").fetchone()
            if current == 0 or current > HEAP_LIMIT:
                db.execute(f"PRAGMA hard_heap_limit = {HEAP_LIMIT}")
        finally:
            db.close()
        _heap_limited = True


def _progress(deadline: Optional[float], state: Dict[str, Any]) -> Generator[int, None, None]:
    """The progress handler, as a generator whose ``__next__`` SQLite calls:
    1 ends the statement. The caller starts it with ``next``, which runs it to
    its first ``yield``, so every call from SQLite resumes it at a ``yield``
    inside the ``try``, and that is where a signal handler runs (a plain
    function would run it at its first instruction, before any ``try``, and
    SQLite's module would drop what it raised)."""
    while True:
        try:
            while True:
                if "raised" in state:
                    yield 1
                elif deadline is not None and time.monotonic() > deadline:
                    state["timeout"] = True
                    yield 1
                else:
                    yield 0
        except GeneratorExit:
            return
        except BaseException as error:  # a signal handler's exception
            state.setdefault("raised", error)


def run_bounded(
    db: sqlite3.Connection,
    statement: str,
    params: Any,
    where: str,
    seconds: Optional[float],
    authorizer: Callable[..., int],
) -> List[Any]:
    """The rows of ``statement`` (the caller's ``where`` in it) run on ``db``
    under ``authorizer``, within ``seconds`` (None: no limit), SQLite's heap
    limit and the length limit. The authorizer and the progress handler are
    Python functions that SQLite calls, and a signal handler may run inside
    them, so they are installed only while the statement runs (from Python
    3.11 on; older ones cannot remove an authorizer, and keep it installed). A statement over its time is a ``TimeoutError``, over its memory a
    ``MemoryError``, and any other SQLite error a ``ValueError``, each
    quoting ``where``; an exception a signal handler raised while it ran is
    raised as it was."""
    _limit_heap()
    deadline = None if seconds is None else time.monotonic() + seconds
    state: Dict[str, Any] = {}

    progress = _progress(deadline, state)
    next(progress)  # run to its first ``yield``: every call from SQLite resumes it inside its ``try``

    active = [True]

    def authorize(*args: Any) -> int:
        if not active[0]:  # left installed after the statement (Python 3.10 and older)
            return sqlite3.SQLITE_OK
        try:
            return authorizer(*args)
        except BaseException as error:  # a signal handler's exception
            state["raised"] = error
            return sqlite3.SQLITE_DENY

    previous = None
    if sys.version_info >= (3, 11):  # Connection.setlimit
        previous = db.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, LENGTH_LIMIT)
    db.set_authorizer(authorize)
    db.set_progress_handler(progress.__next__, _STEPS)
    try:
        return db.execute(statement, params).fetchall()
    except MemoryError:
        raise MemoryError(
            f"where {quoted(where)}: needs more memory than SQLite's heap limit ({HEAP_LIMIT} bytes)"
        ) from None
    except (sqlite3.Error, sqlite3.Warning) as error:
        if "raised" in state:
            raise state["raised"] from None
        if "timeout" in state:
            raise TimeoutError(
                f"where {quoted(where)}: stopped after {seconds:g} s, its time budget "
                "(where_seconds, per collection or per call)"
            ) from None
        if "string or blob too big" in str(error):
            raise ValueError(
                f"where {quoted(where)}: makes a string or BLOB longer than {LENGTH_LIMIT} bytes"
            ) from None
        raise ValueError(f"where {quoted(where)}: {error}") from None
    finally:
        db.set_progress_handler(None, 0)
        progress.close()
        active[0] = False
        # Python 3.10 and older take None as the authorizer to call (and deny
        # every statement when calling it fails): there it stays, inert.
        if sys.version_info >= (3, 11):
            db.set_authorizer(None)
        if sys.version_info >= (3, 11) and previous is not None:
            db.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, previous)
