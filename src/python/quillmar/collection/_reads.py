"""A collection's reads and filters: rows by id or by filter with their
vectors, metadata and documents, and the rows that ``allow``, ``where`` and
``where_document`` leave to each query."""

from __future__ import annotations

import functools
import sqlite3
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..checks import count
from ._documents import document_ids, read_documents
from ._extras import (
    KeyColumn,
    carried_elements,
    extras_columns,
    ids_in,
    key_column,
    read_all_extras,
    with_extras,
)
from ._filters import Column, compile_filter, evaluate_filter
from ._ids import allow_ids
from ._metadata import id_table, read_metadata, where_ids
from ._snapshot import Allowed, Snapshot
from ._state import State
from ._where import seconds_value

__all__ = ["Reads", "included"]

# What a search or a get may include beside ids and scores.
_FIELDS = ("metadata", "vectors", "documents")


def included(include: Optional[Sequence[str]]) -> Optional[Tuple[str, ...]]:
    """The fields a caller asked to include, checked (None: none asked)."""
    if include is None:
        return None
    if isinstance(include, str):
        include = (include,)
    fields = tuple(include)
    for name in fields:
        if name not in _FIELDS:
            raise ValueError(
                f"include: unknown field {name!r}; expected some of {', '.join(map(repr, _FIELDS))}"
            )
    return fields


def _no_params(params: Any) -> bool:
    return params is None or (isinstance(params, (tuple, list, dict)) and not params)


def _places_in(only: npt.NDArray[np.int64]) -> Callable[[npt.NDArray[np.int64]], npt.NDArray[np.int64]]:
    """The place of each id in the ascending ids ``only`` (-1: not there)."""

    def place(ids: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        if only.size == 0:
            return np.full(ids.size, -1, np.int64)
        at = np.minimum(np.searchsorted(only, ids), only.size - 1)
        return np.where(only[at] == ids, at, -1).astype(np.int64)

    return place


class Reads:
    """The reads of the collection whose state is ``state`` (its callers
    hold the lock)."""

    def __init__(self, state: State) -> None:
        self.state = state

    def get(
        self,
        ids: Any,
        where: Any,
        params: Any,
        include: Optional[Sequence[str]],
        limit: Optional[int],
        offset: int,
    ) -> Any:
        """See :meth:`Collection.get`."""
        state = self.state
        snapshot = state.snapshot
        if where is None and include is None and limit is None and offset == 0:
            if ids is None:
                raise TypeError("get needs ids, or a where, include, limit or offset")
            return snapshot.vectors(snapshot.live_rows(state.internal_live(ids)))
        fields = ("metadata",) if include is None else included(include)
        assert fields is not None
        if ids is None:
            chosen = snapshot.live_ids()
            rows = snapshot.live_positions()
            if rows is None:
                rows = np.arange(snapshot.total_rows, dtype=np.int64)
        else:
            chosen = state.internal_live(ids)
            rows = snapshot.live_rows(chosen)
        if where is not None:
            keep = np.isin(chosen, self.where_matches(where, params))
            chosen, rows = chosen[keep], rows[keep]
        first = count(offset, "offset")
        last = chosen.size if limit is None else first + count(limit, "limit")
        chosen, rows = chosen[first:last], rows[first:last]
        out: Dict[str, Any] = {"ids": state.external(chosen)}
        if "vectors" in fields:
            out["vectors"] = snapshot.vectors(rows)
        if "metadata" in fields:
            out["metadata"] = self.metadata_dicts(chosen)
        if "documents" in fields:
            out["documents"] = read_documents(state.reader, chosen)
        return out

    def metadata_dicts(self, ids: npt.NDArray[np.int64]) -> List[Dict[str, Any]]:
        """Each id's metadata as a dict of its columns, then its schemaless
        keys."""
        columns = self.state.columns
        if not columns or ids.size == 0:
            return with_extras([{} for _ in range(ids.size)], self.state.reader, ids)
        values = read_metadata(self.state.reader, list(columns), ids)
        names = list(values)
        declared = [dict(zip(names, row)) for row in zip(*(values[n] for n in names))]
        return with_extras(declared, self.state.reader, ids)

    def metadata(self, ids: Any, columns: Optional[Sequence[str]]) -> Dict[str, List[Any]]:
        """See :meth:`Collection.metadata`."""
        wanted = self.state.internal_live(ids)
        reader = self.state.reader
        return extras_columns(
            reader, self.state.columns, columns, wanted, lambda n: read_metadata(reader, n, wanted)
        )

    def documents(self, ids: Any) -> List[Optional[str]]:
        """See :meth:`Collection.documents`."""
        return read_documents(self.state.reader, self.state.internal_live(ids))

    # --- filters

    def allowed_rows(
        self, nq: int, allow: Any, where: Any, params: Any, where_document: Any, where_seconds: Any
    ) -> Allowed:
        """See :meth:`Collection.allowed_rows`."""
        state = self.state
        seconds = state.where_seconds if where_seconds == "collection" else seconds_value(where_seconds)
        per_query = allow_ids(state.allow_internal(allow), nq)
        matched = None
        kept_rows = None
        if isinstance(where, Mapping):  # a structured filter: NumPy over the snapshot's columns
            if not _no_params(params):
                raise ValueError("params are given with a structured filter (its values are in the dict)")
            kept_rows = self._filter_rows(where)
        elif where is not None:
            matched = self.where_matches(where, params, seconds)
        elif not _no_params(params):
            raise ValueError("params are given without a where")
        if where_document is not None:
            texts = document_ids(state.reader, where_document)
            if kept_rows is not None:
                matched, kept_rows = state.snapshot.all_ids()[kept_rows], None
            matched = texts if matched is None else np.intersect1d(matched, texts)
        return state.snapshot.allowed(per_query, matched, nq, kept_rows)

    def _filter_rows(self, where: Mapping[str, Any]) -> npt.NDArray[np.int64]:
        """The live global rows the structured filter ``where`` keeps,
        ascending: checked and compiled as for SQL (the same errors), then
        evaluated over columnar copies of the metadata that the snapshot
        keeps once read, so its cost follows the rows and not SQLite's."""
        columns = self.state.columns
        compile_filter(where, columns)
        mask = evaluate_filter(where, columns, self._column)
        deleted = self.state.snapshot.deleted_rows()
        return np.flatnonzero(mask if deleted is None else mask & ~deleted)

    def _column(self, name: str) -> Column:
        """A metadata column over the snapshot's global rows (``id``: the ids)."""
        snapshot = self.state.snapshot
        cache = snapshot._cache  # the snapshot's own cache, dropped with it
        if snapshot.pending is not None:  # the copies of an older snapshot, carried over now
            columns, source, touched = snapshot.pending
            snapshot.pending = None
            try:
                self._carry(columns, source, snapshot, touched)
            except Exception:  # read whole instead
                for other in columns:
                    cache.pop("column " + other, None)
        key = "column " + name
        if key not in cache:
            if name == "id":
                cache[key] = Column(snapshot.all_ids(), np.zeros(snapshot.total_rows, bool))
            else:
                cache[key] = self._read_column(snapshot, name)
        return cache[key]  # type: ignore[no-any-return]

    def _carry(
        self,
        columns: Dict[str, Any],
        source: npt.NDArray[np.int64],
        snapshot: Snapshot,
        touched: Optional[npt.NDArray[np.int64]],
    ) -> None:
        """``snapshot``'s copies of the metadata ``columns`` of the one
        before it, whose row ``source`` gives for each of its rows (-1: a new
        row): the rows of ``touched`` ids and the new ones read again, the
        others taken over."""
        ids = snapshot.all_ids()
        stale = source < 0
        if touched is not None and touched.size:
            stale |= np.isin(ids, touched)
        fresh = np.unique(ids[stale])
        rows = snapshot.locate(fresh)  # the live row of each fresh id, or -1
        found = rows >= 0
        rows = rows[found]
        take = np.maximum(source, 0)

        def mixed(old: Any, new: Any, empty: Any) -> Any:
            out = old[take].astype(np.result_type(old.dtype, new.dtype), copy=False)
            out[stale] = empty
            out[rows] = new[found]
            return out

        moved = None  # the newer row of each older row taken over, -1 elsewhere
        for name, old in columns.items():
            new = self._read_column(snapshot, name, fresh)
            if isinstance(old, KeyColumn):
                reader = new._read_elements  # every list's elements, read again
                if old._elements is not None and reader is not None:  # taken over instead
                    if moved is None:
                        moved = np.full(old.tag.size, -1, np.int64)
                        moved[source[~stale]] = np.flatnonzero(~stale)
                    reader = carried_elements(old._elements, moved, functools.partial(reader, ids=fresh))
                carried: Any = KeyColumn(
                    mixed(old.tag, new.tag, 0),
                    mixed(old.ints, new.ints, 0),
                    mixed(old.reals, new.reals, 0),
                    mixed(old.texts, new.texts, ""),
                    reader,
                )
            else:
                carried = Column(
                    mixed(old.values, new.values, old.values.dtype.type()), mixed(old.null, new.null, True)
                )
            snapshot._cache["column " + name] = carried

    def _read_column(
        self, snapshot: Snapshot, name: str, only: Optional[npt.NDArray[np.int64]] = None
    ) -> Any:
        """The metadata column or schemaless key ``name`` over ``snapshot``'s
        global rows, read from the catalogue; with ``only`` (ascending ids),
        over those ids alone, one place each."""
        total = snapshot.total_rows
        locate: Callable[[npt.NDArray[np.int64]], npt.NDArray[np.int64]] = snapshot.locate
        if only is not None:
            total, locate = only.size, _places_in(only)
        if name not in self.state.columns:  # a schemaless key
            return key_column(self.state.reader, total, locate, name, only, snapshot.locate)
        sql = f'SELECT id, "{name}" FROM metadata'
        args: Tuple[Any, ...] = ()
        if only is not None:
            condition, args = ids_in("id", only)
            sql = f"{sql} WHERE {condition}"
        found = self.state.reader.execute(sql, args).fetchall()
        ids = np.fromiter((row[0] for row in found), np.int64, len(found))
        rows = locate(ids)
        at = rows >= 0
        raw = [row[1] for row in found]
        null = np.ones(total, bool)
        kind = self.state.columns[name]
        if kind == "text":
            values: Any = np.full(total, "", dtype=object)
        elif kind == "integer":
            values = np.zeros(total, np.int64)
        else:
            values = np.zeros(total, np.float64)
        picked = np.flatnonzero(at)
        present = [i for i in picked.tolist() if raw[i] is not None]
        targets = rows[present]
        values[targets] = [raw[i] for i in present]
        null[targets] = False
        if kind == "text":
            values = values.astype(str)
        return Column(values, null)

    def where_matches(self, where: Any, params: Any, seconds: Any = "collection") -> npt.NDArray[np.int64]:
        """The ids whose metadata satisfies ``where`` (with ``params``), in
        the snapshot's catalogue, within ``seconds`` (by default the
        collection's budget)."""
        state = self.state
        if seconds == "collection":
            seconds = state.where_seconds
        compiled = isinstance(where, Mapping)
        if compiled:  # a structured filter: compiled, then the same path
            if not _no_params(params):
                raise ValueError("params are given with a structured filter (its values are in the dict)")
            where, params = compile_filter(where, state.columns)
        assert state.catalog is not None
        db = state.reader if state.columns else self._id_table()
        return where_ids(db, state.catalog.authorizing, where, params, seconds, compiled)

    def allowed_ids(
        self, allow: Any, where: Optional[str], params: Any, where_document: Any
    ) -> Optional[npt.NDArray[np.int64]]:
        """The ids one query may match (None: every live row, no filter)."""
        if allow is None and where is None and where_document is None:
            self.allowed_rows(1, None, None, params, None, "collection")  # checks params
            return None
        rows = self.allowed_rows(1, allow, where, params, where_document, "collection")
        if rows is None or rows[0] is None:
            return None
        return np.sort(self.state.snapshot.all_ids()[rows[0]])

    def _id_table(self) -> sqlite3.Connection:
        state = self.state
        if state.ids_table is None:
            assert state.catalog is not None
            extras = read_all_extras(state.reader)  # copied beside the ids
            state.ids_table = id_table(state.snapshot.live_ids(), state.catalog.authorizing, extras)
        return state.ids_table
