"""A collection's writes as the caller makes them: adds, upserts, updates
and deletes, their arguments checked and their ids chosen, the segments
written through :mod:`._appends`."""

from __future__ import annotations

import sqlite3
import uuid
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ..checks import count
from ..constants import CHUNK_BYTES, ID_MAX
from ._appends import KeyRows, append, deletion_masks, write_deletions
from ._documents import create_documents, delete_documents, document_list, read_documents, write_documents
from ._embedding import Embedder
from ._extras import chain, delete_extras, merged_rows, read_extras, split_metadata, write_extras
from ._ids import unique_new_ids
from ._keys import key_list, lookup_keys
from ._metadata import metadata_rows, read_metadata, rows_by_column
from ._reads import Reads
from ._state import State

__all__ = ["Metadata", "Writer"]

#: The metadata of new rows: column name to one value per row, or one dict per row.
Metadata = Union[Mapping[str, Sequence[Any]], Sequence[Optional[Mapping[str, Any]]], None]


def _as_vectors(vectors: Any, dims: int, allow_nonfinite: bool = True) -> npt.NDArray[Any]:
    if isinstance(vectors, (str, bytes, bytearray)):
        raise TypeError(f"vectors must be a 2-D array of numbers, not {type(vectors).__name__}")
    try:
        array = np.asarray(vectors)
    except ValueError:
        raise ValueError("vectors must be a 2-D array of numbers (rows of equal length)") from None
    if array.dtype.kind not in "fiu":
        raise TypeError(f"vectors must hold real numbers, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"vectors must be a 2-D array (rows, {dims}), got shape {array.shape}")
    if array.shape[1] != dims:
        raise ValueError(
            f"vectors have {array.shape[1]} values each, but the collection's vectors have {dims}"
        )
    if not allow_nonfinite and array.dtype.kind == "f":
        bad = ~np.isfinite(array)
        if bad.any():
            row, column = (int(v) for v in np.argwhere(bad)[0])
            raise ValueError(
                f"vectors: row {row} holds {array[row, column]!r} at {column}; NaN and infinite "
                "values are refused (pass allow_nonfinite=True to store them)"
            )
    return array


def _documents_writer(
    ids: npt.NDArray[np.int64], texts: Optional[List[Optional[str]]], fresh: bool = False
) -> Optional[Callable[[sqlite3.Connection], None]]:
    """What writes ``texts`` for ``ids`` in a write's transaction (None: no texts)."""
    if texts is None:
        return None

    def work(db: sqlite3.Connection) -> None:
        create_documents(db, "unicode61")  # a collection made before documents: the default
        write_documents(db, ids, texts, fresh=fresh)

    return work


class Writer:
    """The writes of the collection whose state is ``state`` (its callers
    hold the lock and have checked that it is open for writing)."""

    def __init__(self, state: State, reads: Reads, embedder: Embedder) -> None:
        self.state = state
        self.reads = reads
        self.embedder = embedder

    def _chunks(self, array: npt.NDArray[Any]) -> Iterable[npt.NDArray[Any]]:
        step = max(1, CHUNK_BYTES // (self.state.dims * 8))
        return (array[start : start + step] for start in range(0, array.shape[0], step))

    def add(
        self,
        vectors: Optional[npt.ArrayLike],
        ids: Any,
        metadata: Metadata,
        documents: Optional[Sequence[Optional[str]]],
        progress: Optional[bool],
        allow_nonfinite: bool,
    ) -> npt.NDArray[np.int64]:
        """See :meth:`Collection.add`."""
        state = self.state
        if vectors is None:
            if documents is None:
                raise TypeError("add needs vectors, or documents to embed")
            to_embed = document_list(documents, len(documents) if isinstance(documents, Sequence) else -1)
            if any(text is None for text in to_embed):
                raise ValueError("documents to embed must all be str (no None)")
            vectors = self.embedder.embed([str(text) for text in to_embed], progress)
        array = _as_vectors(vectors, state.dims, allow_nonfinite)
        n = array.shape[0]
        texts = None if documents is None else document_list(documents, n)
        new_ids, key_rows = self._new_ids(ids, n)
        metadata, extras = split_metadata(state.columns, metadata, n)
        rows = metadata_rows(state.columns, metadata, new_ids)
        also = _documents_writer(new_ids, texts, fresh=True)  # new ids: no text yet
        also = chain(also, None if extras is None else lambda db: write_extras(db, new_ids, extras))
        append(state, new_ids, self._chunks(array), rows, also, key_rows=key_rows)
        return state.external(new_ids)  # type: ignore[no-any-return]

    def add_blocks(self, blocks: Iterable[npt.NDArray[Any]], rows: int, ids: Any) -> npt.NDArray[np.int64]:
        """See :meth:`Collection.add_blocks`."""
        new_ids, key_rows = self._new_ids(ids, count(rows, "rows"))
        append(
            self.state, new_ids, blocks, metadata_rows(self.state.columns, None, new_ids), key_rows=key_rows
        )
        return new_ids

    def _new_ids(self, ids: Any, n: int) -> Tuple[npt.NDArray[np.int64], KeyRows]:
        """The row ids of ``n`` new rows (``ids``, or the next ones), none of
        them live, and the str ids they first store."""
        state = self.state
        if state.string_ids:
            keys = [str(uuid.uuid4()) for _ in range(n)] if ids is None else key_list(ids)
            internal, key_rows = self._key_ids(keys, n)
            live = np.flatnonzero(state.snapshot.locate(internal) >= 0)
            if live.size:
                at = int(live[0])
                raise ValueError(f"id {keys[at]!r} (at {at}) is already in the collection")
            return internal, key_rows
        if ids is None:
            if n and state.next_id + n - 1 > ID_MAX:
                raise ValueError(
                    f"no ids left: the next id would be {state.next_id}, and "
                    f"{n} ids beyond it exceed 2**63 - 1; pass ids"
                )
            return np.arange(state.next_id, state.next_id + n, dtype=np.int64), None
        new_ids = unique_new_ids(ids, n)
        if n and int(new_ids.min()) < state.next_id:
            live = np.flatnonzero(state.snapshot.locate(new_ids) >= 0)
            if live.size:
                at = int(live[0])
                raise ValueError(f"id {int(new_ids[at])} (at {at}) is already in the collection")
        return new_ids, None

    def _key_ids(self, keys: List[str], n: int) -> Tuple[npt.NDArray[np.int64], KeyRows]:
        """The row ids of str ids for ``n`` new rows: a key stored before keeps
        its number, a new one takes the next (returned with it, to be written
        with the rows)."""
        state = self.state
        if len(keys) != n:
            raise ValueError(f"ids has {len(keys)} values for {n} vectors")
        seen: Dict[str, int] = {}
        for at, key in enumerate(keys):
            if key in seen:
                raise ValueError(f"duplicate id {key!r} (at {at}): ids must be unique")
            seen[key] = at
        internal = lookup_keys(state.reader, keys)
        fresh = np.flatnonzero(internal < 0)
        if fresh.size and state.next_id + fresh.size - 1 > ID_MAX:
            raise ValueError("no ids left: the collection has used 2**63 row ids")
        internal[fresh] = np.arange(state.next_id, state.next_id + fresh.size, dtype=np.int64)
        return internal, ([keys[i] for i in fresh.tolist()], internal[fresh])

    def upsert(
        self,
        vectors: npt.ArrayLike,
        ids: Any,
        metadata: Metadata,
        documents: Optional[Sequence[Optional[str]]],
        allow_nonfinite: bool,
    ) -> npt.NDArray[np.int64]:
        """See :meth:`Collection.upsert`."""
        state = self.state
        array = _as_vectors(vectors, state.dims, allow_nonfinite)
        n = array.shape[0]
        texts = None if documents is None else document_list(documents, n)
        key_rows: KeyRows = None
        if state.string_ids:
            new_ids, key_rows = self._key_ids(key_list(ids), n)
        else:
            new_ids = unique_new_ids(ids, n)
        metadata, extras = split_metadata(state.columns, metadata, n)
        rows = metadata_rows(state.columns, metadata, new_ids)
        old = state.snapshot.locate(new_ids)
        old = np.sort(old[old >= 0])
        also = _documents_writer(new_ids, texts)
        also = chain(also, None if extras is None else lambda db: write_extras(db, new_ids, extras))
        append(state, new_ids, self._chunks(array), rows, also, replacing=old, key_rows=key_rows)
        return state.external(new_ids)  # type: ignore[no-any-return]

    def update(
        self,
        ids: Any,
        vectors: Optional[npt.ArrayLike],
        metadata: Metadata,
        documents: Optional[Sequence[Optional[str]]],
        allow_nonfinite: bool,
    ) -> None:
        """See :meth:`Collection.update`."""
        state = self.state
        wanted = state.internal_live(ids)
        unique_new_ids(wanted, wanted.size)
        texts = None if documents is None else document_list(documents, int(wanted.size))
        declared, extras = split_metadata(state.columns, metadata, int(wanted.size))
        old_extras = read_extras(state.reader, wanted) if extras is not None or vectors is not None else []
        columns: Optional[Mapping[str, Sequence[Any]]] = None
        if isinstance(declared, (list, tuple)):
            # A row's dict sets the declared columns it names; the others keep
            # their values (rows_by_column would make them NULL).
            columns = rows_by_column(declared, wanted.size)
            if any(len(row or {}) < len(columns) for row in declared):
                current = read_metadata(state.reader, list(columns), wanted)
                columns = {
                    name: [
                        row[name] if row and name in row else current[name][i]
                        for i, row in enumerate(declared)
                    ]
                    for name in columns
                }
        elif declared is not None:
            columns = declared
        if vectors is None:
            if columns is None and texts is None and extras is None:
                return
            rows = None if columns is None else metadata_rows(state.columns, columns, wanted)
            given = [] if columns is None else [name for name in state.columns if name in columns]
            if (not given or rows is None) and texts is None and extras is None or wanted.size == 0:
                return
            patched = None if extras is None else merged_rows({}, old_extras, extras, wanted.size)
            positions = [1 + list(state.columns).index(name) for name in given]
            setting = ", ".join(f'"{name}" = ?' for name in given)
            values = [tuple(row[p] for p in positions) + (row[0],) for row in rows or []] if given else []
            write_texts = _documents_writer(wanted, texts)

            def work(db: sqlite3.Connection) -> None:
                if values:
                    db.executemany(f"UPDATE metadata SET {setting} WHERE id = ?", values)
                if write_texts is not None:
                    write_texts(db)
                write_extras(db, wanted, patched)

            assert state.catalog is not None
            try:
                state.catalog.transaction(work, check=lambda db: False)
            except BaseException:
                state.after_failure([])
                raise
            if state.ids_table is not None:  # its copy of the schemaless metadata
                state.ids_table.close()
                state.ids_table = None
            state.begin_snapshot()
            state.metadata_set(wanted)
            return
        merged: Dict[str, Sequence[Any]] = {}
        if state.columns:
            merged = dict(read_metadata(state.reader, list(state.columns), wanted))
        merged.update(columns or {})
        if texts is None:  # the texts stay with their rows
            texts = read_documents(state.reader, wanted)
        self.upsert(
            vectors,
            ids if state.string_ids else wanted,
            merged_rows(merged, old_extras, extras, wanted.size),
            texts if any(t is not None for t in texts) else None,
            allow_nonfinite,
        )

    def delete(self, ids: Any, where: Any, params: Any) -> int:
        """See :meth:`Collection.delete`."""
        state = self.state
        if ids is None and where is None:
            raise TypeError("delete needs ids, a where, or both")
        if ids is None:
            wanted = np.unique(self.reads.where_matches(where, params))
        else:
            wanted = state.internal(ids)
            wanted = np.unique(wanted[wanted >= 0])
            if where is not None:
                wanted = np.intersect1d(wanted, self.reads.where_matches(where, params), assume_unique=False)
        rows = state.snapshot.locate(wanted)
        hit = rows >= 0
        rows, gone = rows[hit], wanted[hit]
        if rows.size == 0:
            return 0
        segments = state.snapshot.segments
        masks = deletion_masks(state, rows)

        def work(db: sqlite3.Connection) -> None:
            write_deletions(db, ((segments[i].file, mask) for i, mask in masks.items()))
            if state.columns:
                db.executemany("DELETE FROM metadata WHERE id = ?", ((int(i),) for i in gone))
            delete_documents(db, gone)
            delete_extras(db, gone)

        first = next(iter(masks))
        expected = int(np.count_nonzero(masks[first]))
        assert state.catalog is not None
        try:
            state.catalog.transaction(
                work,
                check=lambda db: (
                    db.execute(
                        "SELECT coalesce((SELECT deleted_rows FROM deletions WHERE file = ?), 0)",
                        (segments[first].file,),
                    ).fetchone()[0]
                    == expected
                ),
            )
        except BaseException:
            state.after_failure([])
            raise
        for i, mask in masks.items():
            segments[i].deleted = mask
        state.changed(segments)
        return int(rows.size)
