"""String ids: a collection created with ``ids="str"`` takes and returns str
ids, each mapped to an int64 row id of its own in the table ``keys`` of the
catalogue (written in the transaction of the add that first stores it, and
kept after a delete, so a key added again gets its old number). Everything
below the public face (segments, metadata rows, documents, a ``where`` on
``id``) works on the int64 ids."""

from __future__ import annotations

import sqlite3
from typing import Any, List, Optional, Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["create_keys", "key_list", "key_names", "lookup_keys", "write_keys"]

_STEP = 500  # keys per statement, within SQLite's bound on parameters


def create_keys(db: sqlite3.Connection) -> None:
    db.execute(
        "CREATE TABLE IF NOT EXISTS keys (key TEXT PRIMARY KEY, id INTEGER NOT NULL UNIQUE) WITHOUT ROWID"
    )


def key_list(value: Any, name: str = "ids") -> List[str]:
    """A 1-D sequence of str ids, checked (each a non-empty str)."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"{name} must be a sequence of str ids, not {type(value).__name__}")
    out: List[str] = []
    for at, key in enumerate(value):
        if isinstance(key, np.str_):
            key = str(key)
        if not isinstance(key, str):
            raise TypeError(
                f"{name} must hold str ids (the collection's ids are str), not {type(key).__name__} (at {at})"
            )
        if not key:
            raise ValueError(f"{name}: an empty id (at {at})")
        out.append(key)
    return out


def lookup_keys(db: sqlite3.Connection, keys: Sequence[str]) -> npt.NDArray[np.int64]:
    """Each key's row id, -1 for a key never stored."""
    found = {}
    for start in range(0, len(keys), _STEP):
        part = list(keys[start : start + _STEP])
        marks = ", ".join("?" * len(part))
        for key, number in db.execute(f"SELECT key, id FROM keys WHERE key IN ({marks})", part):
            found[key] = number
    return np.array([found.get(key, -1) for key in keys], dtype=np.int64)


def key_names(db: sqlite3.Connection, ids: npt.NDArray[np.int64]) -> List[Optional[str]]:
    """The key of each row id (None for -1)."""
    wanted = sorted({int(i) for i in ids.ravel() if i >= 0})
    names = {}
    for start in range(0, len(wanted), _STEP):
        part = wanted[start : start + _STEP]
        marks = ", ".join("?" * len(part))
        for number, key in db.execute(f"SELECT id, key FROM keys WHERE id IN ({marks})", part):
            names[number] = key
    return [names.get(int(i)) for i in ids.ravel()]


def write_keys(db: sqlite3.Connection, keys: Sequence[str], ids: npt.NDArray[np.int64]) -> None:
    db.executemany("INSERT INTO keys VALUES (?, ?)", zip(keys, (int(i) for i in ids)))
