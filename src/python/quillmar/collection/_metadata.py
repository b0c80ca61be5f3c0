"""Metadata: the declared columns and their values, and the caller's SQL
``where`` run read-only under an authorizer that lets it read the metadata
tables and ``json_each`` and call functions, and nothing else."""

from __future__ import annotations

import re
import sqlite3
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ._extras import has_extras, stored_text
from ._where import ALLOWED_FUNCTIONS, DEFAULT_SECONDS, quoted, run_bounded

# A where that names the column of schemaless metadata (not as another
# table's column, such as x.meta).
_NAMES_META = re.compile(r"(?<![.\w])meta\b", re.IGNORECASE)

__all__ = [
    "column_spec",
    "id_table",
    "listing",
    "metadata_rows",
    "read_authorizer",
    "read_metadata",
    "rows_by_column",
    "where_ids",
]

_COLUMN_TYPES = ("text", "integer", "real")
_COLUMN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


# What a where may read: the metadata tables, and json_each (a table-valued
# function over a JSON value it is given: the elements of a list).
_READABLE = ("metadata", "extras", "json_each")


def read_authorizer(enabled: List[bool]) -> Any:
    """An SQLite authorizer that, while ``enabled[0]``, lets a statement read
    the metadata tables (the declared columns, and the schemaless keys of
    ``extras``) and ``json_each``, and call the functions of
    ``ALLOWED_FUNCTIONS``, and nothing else."""

    def authorize(
        action: int, arg1: Optional[str], arg2: Optional[str], database: Optional[str], source: Optional[str]
    ) -> int:
        if not enabled[0]:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_SELECT:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_FUNCTION:
            return sqlite3.SQLITE_OK if (arg2 or "").lower() in ALLOWED_FUNCTIONS else sqlite3.SQLITE_DENY
        if action == sqlite3.SQLITE_READ and arg1 in _READABLE and database in ("main", None):
            return sqlite3.SQLITE_OK
        return sqlite3.SQLITE_DENY

    return authorize


def column_spec(metadata: Any) -> List[Tuple[str, str]]:
    if metadata is None:
        return []
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must map column names to types, not {type(metadata).__name__}")
    out = []
    seen = set()
    for name, kind in metadata.items():
        if not isinstance(name, str) or not isinstance(kind, str):
            raise TypeError("metadata must map column names (str) to types (str)")
        if not _COLUMN_NAME.fullmatch(name) or name.lower() == "id":
            raise ValueError(
                f"bad column name {name!r}: use letters, digits and _ (not starting "
                "with a digit), and not 'id'"
            )
        if name.lower() in seen:
            raise ValueError(f"column {name!r} is given twice (names ignore case)")
        seen.add(name.lower())
        if kind.lower() not in _COLUMN_TYPES:
            raise ValueError(
                f"column {name!r}: unknown type {kind!r}; expected "
                f"{', '.join(repr(t) for t in _COLUMN_TYPES)}"
            )
        out.append((name, kind.lower()))
    return out


def _cell(value: Any, kind: str, row: int, column: str) -> Any:
    """One metadata value as SQLite stores it in a column of ``kind``."""
    if value is None:
        return None
    if kind == "text":
        if isinstance(value, (str, np.str_)):
            return stored_text(value, f"row {row}, column {column!r}")
    elif isinstance(value, (bool, np.bool_)):
        pass
    elif kind == "integer":
        if isinstance(value, (int, np.integer)):
            if not -(2**63) <= int(value) < 2**63:
                raise ValueError(
                    f"row {row}, column {column!r}: {int(value)} does not fit in a 64-bit integer"
                )
            return int(value)
        if isinstance(value, (float, np.floating)):
            if not float(value).is_integer():
                raise ValueError(
                    f"row {row}, column {column!r}: {value!r} is not a whole number (an integer column)"
                )
            if not -(2.0**63) <= float(value) < 2.0**63:
                raise ValueError(
                    f"row {row}, column {column!r}: {float(value)!r} does not fit in a 64-bit integer"
                )
            return int(value)
    elif isinstance(value, (int, float, np.integer, np.floating)):  # real
        if value != value:
            raise ValueError(
                f"row {row}, column {column!r}: NaN cannot be stored (SQLite would "
                "make it NULL); pass None for a missing value"
            )
        return float(value)
    raise TypeError(
        f"row {row}, column {column!r}: a {kind} column takes "
        f"{'a str' if kind == 'text' else 'a number'} or None, not "
        f"{type(value).__name__}"
    )


def listing(columns: Mapping[str, str]) -> str:
    if not columns:
        return "no metadata columns"
    return "columns " + ", ".join(repr(c) for c in columns)


def metadata_rows(
    columns: Mapping[str, str], metadata: Any, new_ids: npt.NDArray[np.int64]
) -> Optional[List[Tuple[Any, ...]]]:
    """The metadata rows of an add (id, then one value per column; None for
    a collection without columns), each value checked for its column."""
    n = new_ids.size
    if metadata is None:
        metadata = {}
    if isinstance(metadata, (list, tuple)):
        metadata = rows_by_column(metadata, n)
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a mapping of column name to values, not {type(metadata).__name__}")
    values_by_column: List[List[Any]] = []
    for name in metadata:
        if not isinstance(name, str):
            raise TypeError(f"a metadata column name must be a str, not {type(name).__name__}")
        if name not in columns:
            raise ValueError(f"unknown metadata column {name!r}; the collection has {listing(columns)}")
    for name, kind in columns.items():
        if name not in metadata:
            values_by_column.append([None] * n)
            continue
        values = metadata[name]
        if isinstance(values, (str, bytes, Mapping)) or not hasattr(values, "__len__"):
            raise TypeError(
                f"metadata {name!r} must be a sequence with one value per row, not {type(values).__name__}"
            )
        if len(values) != n:
            raise ValueError(f"metadata {name!r} has {len(values)} values for {n} vectors")
        values_by_column.append([_cell(v, kind, row, name) for row, v in enumerate(values)])
    if not columns:
        return None
    return list(zip((int(i) for i in new_ids), *values_by_column))


def rows_by_column(rows: Sequence[Any], n: int) -> Dict[str, List[Any]]:
    """Metadata given as one dict per row (None or {} for none) as a dict of
    columns, a key a row leaves out holding NULL in that row."""
    if len(rows) != n:
        raise ValueError(f"metadata has {len(rows)} rows for {n} vectors")
    for at, row in enumerate(rows):
        if row is not None and not isinstance(row, Mapping):
            raise TypeError(f"metadata[{at}] must be a dict of column values, not {type(row).__name__}")
    names = list(dict.fromkeys(name for row in rows if row for name in row))
    return {name: [None if not row else row.get(name) for row in rows] for name in names}


def read_metadata(
    db: sqlite3.Connection, names: Sequence[str], wanted: npt.NDArray[np.int64]
) -> Dict[str, List[Any]]:
    """The values of the columns ``names`` for the ids ``wanted``, in order."""
    selected = ", ".join(f'"{n}"' for n in names)
    values: Dict[int, Tuple[Any, ...]] = {}
    unique = np.unique(wanted)
    for start in range(0, unique.size, 500):
        part = [int(i) for i in unique[start : start + 500]]
        marks = ", ".join("?" * len(part))
        for row in db.execute(f"SELECT id, {selected} FROM metadata WHERE id IN ({marks})", part):
            values[row[0]] = row[1:]
    empty = (None,) * len(names)
    rows = [values.get(int(i), empty) for i in wanted]
    return {name: [row[c] for row in rows] for c, name in enumerate(names)}


def _param(value: Any, at: Any) -> Any:
    """One bound value of a ``where``: a NumPy scalar as its Python value,
    and what SQLite cannot bind refused by its place."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, int) and not isinstance(value, bool) and not -(2**63) <= value < 2**63:
        raise ValueError(f"params[{at!r}]: {value} does not fit in a 64-bit integer")
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(f"params[{at!r}]: the text cannot be bound as UTF-8 ({error.reason})") from None
    return value


def bound_params(params: Any) -> Any:
    """A ``where``'s parameters as SQLite binds them."""
    if isinstance(params, (str, bytes)) or not isinstance(params, (Sequence, Mapping)):
        raise TypeError(f"params must be a sequence or a mapping, not {type(params).__name__}")
    if isinstance(params, Mapping):
        return {key: _param(value, key) for key, value in params.items()}
    return tuple(_param(value, at) for at, value in enumerate(params))


def where_ids(
    db: sqlite3.Connection,
    authorizing: List[bool],
    where: object,
    params: Any,
    seconds: Optional[float] = DEFAULT_SECONDS,
    compiled: bool = False,
) -> npt.NDArray[np.int64]:
    """The ids of the table ``metadata`` of ``db`` whose row satisfies the SQL
    expression ``where``, evaluated read-only (the authorizer of ``db`` is
    active while it runs) and within ``seconds`` and the bounds of
    ``run_bounded``. A caller's expression that names ``meta`` reads each
    row's schemaless metadata there (NULL for a row without), as in
    ``json_extract(meta, '$.lang')``; ``compiled``: the expression is a
    structured filter's, which reads them by itself."""
    if not isinstance(where, str):
        raise TypeError(f"where must be a str (an SQL expression), not {type(where).__name__}")
    params = bound_params(params)
    # The newlines end a "--" comment in the expression before the closing
    # parenthesis; an unterminated "/*" comment or string, which would
    # swallow it (and leave "1) LIMIT 1" a valid clause), is refused.
    if not sqlite3.complete_statement(f"SELECT (\n{where}\n);"):
        raise ValueError(
            f"where {quoted(where)}: not a complete expression (an unterminated comment or string?)"
        )
    statement = f"SELECT id FROM metadata{_extras_join(db, where, compiled)} WHERE (\n{where}\n)"
    if not has_extras(db):  # none written yet: an empty one, so that a where may name it
        statement = "WITH extras (id, meta) AS (SELECT NULL, NULL WHERE 0) " + statement
    # json_each is made on a connection's first use of it by a statement that
    # the authorizer would refuse (a write of the schema's table): made
    # here, before the authorizer, it stays for the connection's life.
    db.execute("SELECT 1 FROM json_each('[]')")
    authorizing[0] = True
    try:
        found = run_bounded(db, statement, params, where, seconds, read_authorizer(authorizing))
    finally:
        authorizing[0] = False
    return np.array([row[0] for row in found], dtype=np.int64)


def _extras_join(db: sqlite3.Connection, where: str, compiled: bool) -> str:
    """The join that gives a caller's ``where`` the column ``meta`` (the
    row's schemaless metadata, as JSON), when it names one and no declared
    column has that name; or a structured filter's the table ``x`` of the
    rows' schemaless metadata, when it reads some."""
    if compiled:  # a structured filter's: schemaless keys read from x
        return " LEFT JOIN extras AS x USING (id)" if "x.meta" in where else ""
    if not _NAMES_META.search(where):
        return ""
    names = [row[0].lower() for row in db.execute("SELECT name FROM pragma_table_info('metadata')")]
    return "" if "meta" in names else " LEFT JOIN extras USING (id)"


def id_table(
    ids: npt.NDArray[np.int64], authorizing: List[bool], extras: Sequence[Tuple[int, str]] = ()
) -> sqlite3.Connection:
    """For a collection without metadata columns: the live ``ids`` in a
    table of their own (in memory), so that a ``where`` can use ``id``, and
    beside it a copy of the schemaless metadata (``extras``)."""
    db = sqlite3.connect(":memory:", isolation_level=None, check_same_thread=False)
    db.execute("CREATE TABLE metadata (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO metadata VALUES (?)", ((int(i),) for i in np.sort(ids)))
    if extras:
        db.execute("CREATE TABLE extras (id INTEGER PRIMARY KEY, meta TEXT NOT NULL)")
        db.executemany("INSERT INTO extras VALUES (?, ?)", extras)
    db.execute("COMMIT")
    return db
