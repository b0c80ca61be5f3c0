"""Schemaless metadata: the keys of a row that are not declared columns.

They are kept as one JSON object per row in the catalogue's table ``extras
(id, meta)``, made by the first write that has some, in that write's
transaction (a catalogue made before it reads as one without such keys). A
row that gives no such key has no entry. The values are checked before
anything is written: str, int (64-bit), float (finite), bool and None, and
lists and dicts of them (stored whole). JSON keeps int, float and bool apart,
so a row reads back with the same keys and values of the same types.

The structured filters reach a key through ``json_type`` and
``json_extract`` with the key's path bound as a parameter, and the elements
of a list through ``json_each`` (see ``_filters.py``); :func:`key_column`
gives the same values, typed, as arrays over a snapshot's rows for the
NumPy evaluation."""

from __future__ import annotations

import json
import math
import sqlite3
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

__all__ = [
    "ARRAY",
    "FALSE",
    "INTEGER",
    "NULL",
    "OTHER",
    "REAL",
    "TEXT",
    "TRUE",
    "KeyColumn",
    "carried_elements",
    "chain",
    "delete_extras",
    "extras_columns",
    "has_extras",
    "ids_in",
    "key_column",
    "key_path",
    "merged_rows",
    "read_all_extras",
    "read_extras",
    "split_metadata",
    "stored_text",
    "with_extras",
    "write_extras",
]

#: Nesting depth at most of a stored value (lists and dicts).
_DEPTH = 64
#: Ids per statement when rows are read by id.
_BATCH = 500

Rows = List[Dict[str, Any]]


def stored_text(value: str, at: str) -> str:
    """``value`` as a plain str that SQLite can store (UTF-8), or a
    ValueError naming ``at``."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{at}: the text cannot be stored as UTF-8 ({error.reason} at {error.start})"
        ) from None
    return str(value)


def _value(value: Any, at: str, depth: int = 0) -> Any:
    """``value`` as it is stored (a plain Python value that JSON keeps as it
    is), or a ValueError naming ``at``."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, str):
        return stored_text(value, at)
    if isinstance(value, int):
        if not -(2**63) <= value < 2**63:
            raise ValueError(f"{at}: {value} does not fit in a 64-bit integer")
        return int(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{at}: {value!r} cannot be stored (JSON has no NaN or infinity); pass None")
        return float(value)
    if isinstance(value, (list, tuple, Mapping)):
        if depth >= _DEPTH:
            raise ValueError(f"{at}: nested deeper than {_DEPTH} lists and dicts")
        if isinstance(value, Mapping):
            out = {}
            for key, item in value.items():
                if not isinstance(key, str):
                    raise ValueError(f"{at}: a key of a stored dict must be a str, not {type(key).__name__}")
                out[_value(key, at, depth)] = _value(item, f"{at}[{key!r}]", depth + 1)
            return out
        return [_value(item, f"{at}[{i}]", depth + 1) for i, item in enumerate(value)]
    raise ValueError(
        f"{at}: {type(value).__name__} values cannot be stored (metadata values are str, int, float, "
        "bool and None, and lists and dicts of them)"
    )


def _checked_name(name: Any) -> str:
    if not isinstance(name, str):
        raise TypeError(f"a metadata column name must be a str, not {type(name).__name__}")
    return name


def split_metadata(
    columns: Mapping[str, str], metadata: Any, n: int
) -> Tuple[Any, Optional[List[Dict[str, Any]]]]:
    """The metadata of ``n`` rows split into its declared part (in the form
    given: a dict of columns, or one dict per row; None when none is given)
    and, per row, the row's other keys with their values checked (None when
    no row has any). A key a row does not give is absent from its dict; a
    key given as a column (a dict of lists) is given for every row, None
    included. A value that cannot be stored is a ValueError naming the row
    and the key."""
    if metadata is None:
        return None, None
    if isinstance(metadata, (list, tuple)):
        if len(metadata) != n:
            raise ValueError(f"metadata has {len(metadata)} rows for {n} vectors")
        declared: List[Optional[Dict[str, Any]]] = []
        extras: Rows = []
        for at, row in enumerate(metadata):
            if row is not None and not isinstance(row, Mapping):
                raise TypeError(f"metadata[{at}] must be a dict of column values, not {type(row).__name__}")
            mine: Dict[str, Any] = {}
            other: Dict[str, Any] = {}
            for name, value in (row or {}).items():
                if _checked_name(name) in columns:
                    mine[name] = value
                else:
                    other[name] = _value(value, f"row {at}, metadata {name!r}")
            declared.append(mine)
            extras.append(other)
        return declared, (extras if any(extras) else None)
    if not isinstance(metadata, Mapping):
        return metadata, None  # refused by metadata_rows, with its message
    columns_given: Dict[str, Any] = {}
    others: Dict[str, List[Any]] = {}
    for name, values in metadata.items():
        if _checked_name(name) in columns:
            columns_given[name] = values
            continue
        if isinstance(values, (str, bytes, Mapping)) or not hasattr(values, "__len__"):
            raise TypeError(
                f"metadata {name!r} must be a sequence with one value per row, not {type(values).__name__}"
            )
        if len(values) != n:
            raise ValueError(f"metadata {name!r} has {len(values)} values for {n} vectors")
        others[name] = [_value(v, f"row {row}, metadata {name!r}") for row, v in enumerate(values)]
    if not others:
        return columns_given, None
    return columns_given, [{name: others[name][row] for name in others} for row in range(n)]


def _encoded(row: Mapping[str, Any]) -> str:
    # Keys and strings as they are (not \u escapes): a key's path matches
    # its text in the stored JSON.
    return json.dumps(row, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def has_extras(db: sqlite3.Connection) -> bool:
    """Whether the catalogue (or a where's table of ids) has the table ``extras``."""
    found = db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'extras'").fetchone()
    return found is not None


def write_extras(db: sqlite3.Connection, ids: npt.NDArray[np.int64], rows: Optional[Rows]) -> None:
    """In the caller's transaction: each row's schemaless metadata, replacing
    what the id had (a row without keys writes nothing)."""
    if not rows:
        return
    entries = [(int(i), _encoded(row)) for i, row in zip(ids.tolist(), rows) if row]
    if not entries:
        return
    db.execute("CREATE TABLE IF NOT EXISTS extras (id INTEGER PRIMARY KEY, meta TEXT NOT NULL)")
    db.executemany("INSERT OR REPLACE INTO extras VALUES (?, ?)", entries)


def delete_extras(db: sqlite3.Connection, ids: npt.NDArray[np.int64]) -> None:
    """In the caller's transaction: the schemaless metadata of ``ids``."""
    if ids.size and has_extras(db):
        db.executemany("DELETE FROM extras WHERE id = ?", ((int(i),) for i in ids))


def chain(
    *steps: Optional[Callable[[sqlite3.Connection], None]],
) -> Optional[Callable[[sqlite3.Connection], None]]:
    """One step of a write's transaction that runs ``steps`` in order (None
    when there are none)."""
    chosen = [step for step in steps if step is not None]
    if not chosen:
        return None

    def run(db: sqlite3.Connection) -> None:
        for step in chosen:
            step(db)

    return run


def read_extras(db: sqlite3.Connection, wanted: npt.NDArray[np.int64]) -> Rows:
    """The schemaless metadata of each of ``wanted``, in order ({} for none)."""
    if wanted.size == 0 or not has_extras(db):
        return [{} for _ in range(wanted.size)]
    found: Dict[int, str] = {}
    unique = np.unique(wanted)
    for start in range(0, unique.size, _BATCH):
        part = [int(i) for i in unique[start : start + _BATCH]]
        marks = ", ".join("?" * len(part))
        found.update(db.execute(f"SELECT id, meta FROM extras WHERE id IN ({marks})", part).fetchall())
    return [json.loads(found[i]) if i in found else {} for i in wanted.tolist()]


def read_all_extras(db: sqlite3.Connection) -> List[Tuple[int, str]]:
    """Every row of ``extras`` (none when the table is not there)."""
    if not has_extras(db):
        return []
    return db.execute("SELECT id, meta FROM extras").fetchall()


def with_extras(declared: Rows, db: sqlite3.Connection, ids: npt.NDArray[np.int64]) -> Rows:
    """Each row's declared columns with its schemaless keys after them."""
    for row, other in zip(declared, read_extras(db, ids)):
        row.update(other)
    return declared


def merged_rows(declared: Mapping[str, Sequence[Any]], old: Rows, new: Optional[Rows], n: int) -> Rows:
    """One dict per row: the declared columns' values, then the row's old
    schemaless keys with the new ones set over them."""
    rows: Rows = []
    for at in range(n):
        row = {name: values[at] for name, values in declared.items()}
        row.update(old[at])
        if new is not None:
            row.update(new[at])
        rows.append(row)
    return rows


def extras_columns(
    db: sqlite3.Connection,
    columns: Mapping[str, str],
    chosen: Optional[Sequence[str]],
    wanted: npt.NDArray[np.int64],
    read_declared: Callable[[List[str]], Dict[str, List[Any]]],
) -> Dict[str, List[Any]]:
    """The metadata of ``wanted`` by column: the chosen names (default: the
    declared columns, then every schemaless key one of the rows has), each a
    list with one value per row (None where a row has no value)."""
    if chosen is not None:
        if isinstance(chosen, str):
            raise TypeError("columns must be a sequence of column names, not a str")
        names = [_checked_name(name) for name in chosen]
    else:
        names = list(columns)
    extras = read_extras(db, wanted) if chosen is None or any(n not in columns for n in names) else []
    if chosen is None:
        names += list(dict.fromkeys(key for row in extras for key in row if key not in columns))
    declared = read_declared([n for n in names if n in columns]) if any(n in columns for n in names) else {}
    return {name: declared[name] if name in columns else [row.get(name) for row in extras] for name in names}


def key_path(name: str, at: str) -> str:
    """The JSON path of the schemaless key ``name`` (bound, never formatted
    into SQL). A key holding a character that its stored text escapes (a
    quote, a backslash, a control character) has no path: a ValueError."""
    if any(c in '"\\' or ord(c) < 0x20 for c in name):
        raise ValueError(
            f"{at}: the key {name!r} cannot be filtered on (a key holding a quote, a backslash or a "
            "control character has no JSON path)"
        )
    return '$."' + name + '"'


# The types of a key's value in a KeyColumn.
NULL, INTEGER, REAL, TEXT, TRUE, FALSE, OTHER, ARRAY = range(8)
_TAGS = {
    "null": NULL,
    "integer": INTEGER,
    "real": REAL,
    "text": TEXT,
    "true": TRUE,
    "false": FALSE,
    "array": ARRAY,
}


#: The elements of a KeyColumn's lists (a KeyColumn of their own) and the
#: global row of each.
Elements = Tuple["KeyColumn", npt.NDArray[np.int64]]


class KeyColumn:
    """A schemaless key's values over a snapshot's global rows: ``tag`` (the
    JSON type of each row's value: NULL for none or null, INTEGER, REAL,
    TEXT, TRUE, FALSE, ARRAY for a list or OTHER for a dict), and the values
    of each type in ``ints`` (int64), ``reals`` (float64) and ``texts``
    (str), zero or empty elsewhere. The elements of its lists are read at
    the first call of :meth:`elements`."""

    def __init__(
        self,
        tag: npt.NDArray[np.int8],
        ints: npt.NDArray[np.int64],
        reals: npt.NDArray[np.float64],
        texts: npt.NDArray[Any],
        read_elements: Optional[Callable[["KeyColumn"], Elements]] = None,
    ) -> None:
        self.tag = tag
        self.ints = ints
        self.reals = reals
        self.texts = texts
        self._read_elements = read_elements
        self._elements: Optional[Elements] = None

    def picked(self, chosen: npt.NDArray[Any]) -> "KeyColumn":
        """The places ``chosen`` (a mask or indices), without elements."""
        return KeyColumn(self.tag[chosen], self.ints[chosen], self.reals[chosen], self.texts[chosen])

    def elements(self) -> Optional[Elements]:
        """The elements of the rows' lists as a KeyColumn of their own (one
        place per element, in no particular order) and the global row of
        each; None when no row holds a list."""
        if self._elements is None and self._read_elements is not None and np.any(self.tag == ARRAY):
            self._elements = self._read_elements(self)
        return self._elements


def _typed(total: int, found: Sequence[Tuple[int, Any, Any]], rows: npt.NDArray[np.int64]) -> KeyColumn:
    """A KeyColumn over ``total`` places of the (id, JSON type, value)
    triples ``found``, each at its place in ``rows`` (-1: left out)."""
    tag = np.zeros(total, np.int8)
    ints = np.zeros(total, np.int64)
    reals = np.zeros(total, np.float64)
    texts: Any = np.full(total, "", dtype=object)
    if found:
        kinds: npt.NDArray[np.int8] = np.fromiter(
            (_TAGS.get(row[1], OTHER) for row in found), np.int8, len(found)
        )
        values: npt.NDArray[Any] = np.empty(len(found), dtype=object)
        values[:] = [row[2] for row in found]
        kept = rows >= 0
        rows, kinds, values = rows[kept], kinds[kept], values[kept]
        tag[rows] = kinds
        for kind, out in ((INTEGER, ints), (REAL, reals), (TEXT, texts)):
            chosen = kinds == kind
            out[rows[chosen]] = values[chosen]
    return KeyColumn(tag, ints, reals, texts.astype(str))


def ids_in(column: str, ids: npt.NDArray[np.int64]) -> Tuple[str, Tuple[Any, ...]]:
    """A condition that ``column`` is one of ``ids`` (bound as one JSON
    array, whatever their number), and its parameter."""
    return f"{column} IN (SELECT value FROM json_each(?))", (json.dumps(ids.tolist()),)


def key_column(
    db: sqlite3.Connection,
    total: int,
    locate: Callable[[npt.NDArray[np.int64]], npt.NDArray[np.int64]],
    name: str,
    only: Optional[npt.NDArray[np.int64]] = None,
    element_locate: Optional[Callable[[npt.NDArray[np.int64]], npt.NDArray[np.int64]]] = None,
) -> KeyColumn:
    """The values of the schemaless key ``name`` over ``total`` global rows,
    read as SQLite's ``json_type`` and ``json_extract`` give them, and (when
    first asked for) the elements of its lists as ``json_each`` gives them,
    so that they are the values the compiled SQL compares; ``locate`` maps
    ids to global rows (-1: not in the snapshot). With ``only``, the values
    of those ids alone are read; the elements of every list are then placed
    by ``element_locate`` (default: ``locate``)."""
    if not has_extras(db):
        return _typed(total, [], np.zeros(0, np.int64))
    path = key_path(name, name)
    sql = "SELECT id, json_type(meta, ?) AS kind, json_extract(meta, ?) AS value FROM extras"
    args: Tuple[Any, ...] = (path, path)
    if only is not None:
        condition, bound = ids_in("id", only)
        sql, args = f"{sql} WHERE {condition}", args + bound
    found = db.execute(f"SELECT id, kind, value FROM ({sql}) WHERE kind IS NOT NULL", args).fetchall()
    column = _typed(total, found, locate(np.fromiter((row[0] for row in found), np.int64, len(found))))

    def read_elements(column: KeyColumn, ids: Optional[npt.NDArray[np.int64]] = None) -> Elements:
        # json_each of a path to a scalar gives the scalar itself: only the
        # elements of lists are read (of the rows of `ids` alone, when
        # given). The snapshot's read transaction makes them of the state the
        # values were read in; should another be begun since, only the rows
        # that held a list then keep their elements.
        sql = (
            "SELECT x.id, e.type, e.value FROM extras AS x, json_each(x.meta, ?) AS e "
            "WHERE json_type(x.meta, ?) = 'array'"
        )
        args: Tuple[Any, ...] = (path, path)
        if ids is not None:
            condition, bound = ids_in("x.id", ids)
            sql, args = f"{sql} AND {condition}", args + bound
        elements = db.execute(sql, args).fetchall()
        at = (element_locate or locate)(np.fromiter((row[0] for row in elements), np.int64, len(elements)))
        kept = at >= 0
        kept[kept] = column.tag[at[kept]] == ARRAY
        places = np.where(kept, np.cumsum(kept) - 1, -1)  # each kept element at a place of its own
        return _typed(int(kept.sum()), elements, places), at[kept]

    column._read_elements = read_elements
    return column


def carried_elements(
    old: Elements, moved: npt.NDArray[np.int64], fresh: Callable[[KeyColumn], Elements]
) -> Callable[[KeyColumn], Elements]:
    """The reader of the elements of a column carried over to a newer
    snapshot: the old elements of each row taken over (``moved``: the newer
    row of each older one, -1 for a row read again or gone), and those of the
    rows read again, from ``fresh``."""

    def read(column: KeyColumn) -> Elements:
        elements, rows = old
        at = moved[rows]
        kept = at >= 0
        new, new_rows = fresh(column)
        part = elements.picked(kept)
        joined = KeyColumn(
            np.concatenate([part.tag, new.tag]),
            np.concatenate([part.ints, new.ints]),
            np.concatenate([part.reals, new.reals]),
            np.concatenate([part.texts, new.texts]),
        )
        return joined, np.concatenate([at[kept], new_rows])

    return read
