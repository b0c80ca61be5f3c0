"""A snapshot of a collection: its segments in order, their offsets, ids and
deletions, and the search over them: the native search over segments, each
mapped in its stored type and scanned in place, as one file of their rows
with one admission and each query's allowed rows. It is the one view of a collection's
state that the command line and the Dask layer use."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from .. import _native
from ._ids import find_in
from ._segments import Segment, gather

__all__ = ["Snapshot"]

#: Allowed global rows per query (ascending), or None for every row.
Allowed = Optional[List[Optional[npt.NDArray[np.int64]]]]


class Snapshot:
    """The segments of a collection as of one moment, in the order of the
    ``add`` calls that wrote them; global row ``r`` is row ``r - offset`` of
    the segment whose rows hold it. ``load_order`` reads the rows that sort
    a segment's ids, on the first lookup that needs them."""

    def __init__(self, segments: List[Segment], load_order: Callable[[str], npt.NDArray[np.int64]]) -> None:
        offset = 0
        for seg in segments:
            seg.offset = offset
            offset += seg.rows
        self.segments = segments
        self.total_rows = offset
        self._load_order = load_order
        self._cache: Dict[str, Any] = {}
        # The columnar copies of the metadata of an older snapshot, not yet
        # carried over: those copies, the row of theirs each row of this one
        # comes from (-1: none) and the ids whose metadata was set since.
        self.pending: Optional[Tuple[Dict[str, Any], npt.NDArray[np.int64], npt.NDArray[np.int64]]] = None
        # Searches running on this snapshot outside the collection's lock, and
        # the segments to close once the last of them ends (a newer snapshot
        # replaced this one meanwhile).
        self.users = 0
        self._retired: Optional[List[Segment]] = None

    def __len__(self) -> int:
        return sum(seg.live for seg in self.segments)

    @property
    def offsets(self) -> List[int]:
        """Each segment's first global row."""
        return [seg.offset for seg in self.segments]

    # --- ids and rows

    def all_ids(self) -> npt.NDArray[np.int64]:
        """The id of every global row, deleted ones included."""
        if "ids" not in self._cache:
            self._cache["ids"] = (
                np.concatenate([seg.ids for seg in self.segments]) if self.segments else np.empty(0, np.int64)
            )
        return self._cache["ids"]  # type: ignore[no-any-return]

    def live_positions(self) -> Optional[npt.NDArray[np.int64]]:
        """Global rows that are live, ascending; None when no row is deleted."""
        if "live" not in self._cache:
            if all(seg.deleted is None for seg in self.segments):
                self._cache["live"] = None
            else:
                self._cache["live"] = np.concatenate(
                    [
                        np.arange(seg.rows, dtype=np.int64) + seg.offset
                        if seg.deleted is None
                        else np.flatnonzero(~seg.deleted) + seg.offset
                        for seg in self.segments
                    ]
                )
        return self._cache["live"]  # type: ignore[no-any-return]

    def deleted_rows(self) -> Optional[npt.NDArray[np.bool_]]:
        """A flag per global row, set where the row is deleted; None when no
        row is."""
        if "deleted" not in self._cache:
            if all(seg.deleted is None for seg in self.segments):
                self._cache["deleted"] = None
            else:
                self._cache["deleted"] = np.concatenate(
                    [
                        np.zeros(seg.rows, bool) if seg.deleted is None else seg.deleted
                        for seg in self.segments
                    ]
                )
        return self._cache["deleted"]  # type: ignore[no-any-return]

    def live_ids(self) -> npt.NDArray[np.int64]:
        """The live ids, in live-row order (segments, then rows)."""
        live = self.live_positions()
        ids = self.all_ids()
        return ids if live is None else ids[live]

    def find_in(
        self, seg: Segment, ids: npt.NDArray[np.int64], keep_sorted: bool = False
    ) -> npt.NDArray[np.int64]:
        """Each id's row in ``seg``, or -1 (deletions not considered)."""
        return find_in(seg, ids, self._load_order, keep_sorted)

    def sort_ids(self) -> None:
        """Sorts every segment's ids for the lookups of a writer."""
        for seg in self.segments:
            if seg.order is None:
                self.find_in(seg, np.empty(0, np.int64), keep_sorted=True)

    def locate(self, ids: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """The global row of each live id, -1 for an id that is not live."""
        found = np.full(ids.size, -1, np.int64)
        if ids.size == 0:
            return found
        for seg in self.segments:
            rows = self.find_in(seg, ids)
            hit = rows >= 0
            if seg.deleted is not None:
                hit &= ~seg.deleted[np.maximum(rows, 0)]
            found[hit] = seg.offset + rows[hit]
        return found

    def live_rows(self, wanted: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """The global rows of ``wanted``; an id that is not live is a KeyError."""
        rows = self.locate(wanted)
        missing = np.flatnonzero(rows < 0)
        if missing.size:
            raise KeyError(int(wanted[missing[0]]))
        return rows

    def vectors(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
        """The stored vectors of global ``rows`` (any order), widened to float32."""
        dims = self.segments[0].dims if self.segments else 0
        out = np.empty((rows.size, dims), np.float32)
        order = np.argsort(rows, kind="stable")
        if rows.size:
            out[order] = gather(self.segments, rows[order])
        return out

    def allowed(
        self,
        per_query: Optional[Sequence[Optional[npt.NDArray[np.int64]]]],
        where: Optional[npt.NDArray[np.int64]],
        nq: int,
        where_rows: Optional[npt.NDArray[np.int64]] = None,
    ) -> Allowed:
        """The allowed global rows of each query (ascending), or None for
        every row of every segment (nothing deleted, no filter), from the ids
        of each query (``per_query``, None entries for every live row) and the
        ids that satisfy a filter (``where``, None: no filter)."""
        # where_rows: the live global rows a filter keeps, ascending (from
        # a filter evaluated over the snapshot's columns), instead of ids.
        if where is not None:
            where_rows = np.unique(self.locate(where))
            where_rows = where_rows[where_rows >= 0]
        live = self.live_positions()
        if per_query is None and where_rows is None:
            if live is None:
                return None
            return [live] * nq
        base = where_rows if where_rows is not None else live
        if per_query is None:
            assert base is not None
            return [base] * nq
        converted: Dict[int, Optional[npt.NDArray[np.int64]]] = {}
        out: List[Optional[npt.NDArray[np.int64]]] = []
        for entry in per_query:
            key = id(entry)
            if key not in converted:
                if entry is None:
                    converted[key] = base if base is not None else np.arange(self.total_rows, dtype=np.int64)
                else:
                    rows = np.unique(self.locate(entry))
                    rows = rows[rows >= 0]
                    if where_rows is not None:
                        rows = np.intersect1d(rows, where_rows, assume_unique=True)
                    converted[key] = rows
            out.append(converted[key])
        return out

    # --- searching

    def ids_of(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """The ids of global ``rows`` (a search's result), -1 where a row is -1
        (a short row's padding)."""
        if rows.size == 0:
            return rows.astype(np.int64)
        return np.where(rows >= 0, self.all_ids()[np.maximum(rows, 0)], -1).astype(np.int64)

    def search(
        self, queries: npt.NDArray[np.float32], k: int, metric: int, threads: int, allowed: Allowed
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The top ``k`` of each query among its allowed rows, as ids (-1
        where a short row is padded) and scores."""
        mappings = [seg.mapping for seg in self.segments]
        rows, scores = _native.search_segments(
            mappings, queries, min(k, self.total_rows), metric, threads, allowed
        )
        return self.ids_of(rows), scores

    def range_search(
        self,
        queries: npt.NDArray[np.float32],
        threshold: np.float32,
        metric: int,
        threads: int,
        allowed: Allowed,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every allowed row within ``threshold`` of each query, as ids."""
        mappings = [seg.mapping for seg in self.segments]
        lims, rows, scores = _native.range_search_segments(
            mappings, queries, float(threshold), metric, threads, allowed
        )
        return lims, self.ids_of(rows), scores

    def close(self, keep: Sequence[Segment] = ()) -> None:
        """Closes the segments, except those in ``keep`` (a newer snapshot's),
        at once or, while searches run on this snapshot, when the last one
        ends (:meth:`release`). The caller holds the collection's lock."""
        kept = {id(seg) for seg in keep}
        self._retired = [seg for seg in self.segments if id(seg) not in kept]
        if self.users == 0:
            self._close_retired()

    def columns(self) -> Dict[str, Any]:
        """The columnar copies of the metadata read so far, by name (the ids'
        own aside)."""
        return {k[7:]: v for k, v in self._cache.items() if k.startswith("column ") and k != "column id"}

    def use(self) -> None:
        """A search starts on this snapshot (under the collection's lock)."""
        self.users += 1

    def release(self) -> None:
        """A search on this snapshot ended (under the collection's lock)."""
        self.users -= 1
        if self.users == 0 and self._retired is not None:
            self._close_retired()

    def _close_retired(self) -> None:
        retired, self._retired = self._retired or [], []
        for seg in retired:
            seg.close()
