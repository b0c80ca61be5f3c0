"""Documents: one text per row in the catalogue's table ``documents``, and
its full-text index, the FTS5 table ``documents_fts`` (external content,
kept in step by triggers, so every write of a document and its index is one
statement of the same transaction as the rows it belongs to).

Text queries are plain words by default: each word is quoted as an FTS5
string, so no user text is a syntax error or runs an FTS5 operator. The
words are joined by OR and ranked by BM25."""

from __future__ import annotations

import math
import sqlite3
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

__all__ = [
    "TOKENIZERS",
    "create_documents",
    "delete_documents",
    "document_list",
    "document_ids",
    "has_documents",
    "match_expression",
    "phrases_of",
    "read_documents",
    "text_matches",
    "tokenizer_name",
    "write_documents",
]

# The tokenizers a collection may be created with, as FTS5 spells them.
TOKENIZERS: Dict[str, str] = {
    "unicode61": "unicode61",
    "porter": "porter unicode61",
    "trigram": "trigram",
}

_TABLES = (
    "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, text TEXT NOT NULL)",
    """CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(
        text, content='documents', content_rowid='id', tokenize='{tokenize}'
    )""",
    # A removed text leaves the index by this trigger; new texts enter it
    # in write_documents (one statement for all of them: a trigger per row
    # costs four times as much).
    """CREATE TRIGGER IF NOT EXISTS documents_delete AFTER DELETE ON documents BEGIN
        INSERT INTO documents_fts (documents_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END""",
)


def tokenizer_name(tokenizer: Any) -> str:
    if not isinstance(tokenizer, str):
        raise TypeError(f"tokenizer must be a str, not {type(tokenizer).__name__}")
    if tokenizer not in TOKENIZERS:
        raise ValueError(f"tokenizer must be one of {', '.join(map(repr, TOKENIZERS))}, not {tokenizer!r}")
    return tokenizer


def create_documents(db: sqlite3.Connection, tokenizer: str) -> None:
    """Creates the documents table, its index and triggers (in the caller's
    transaction) and records the tokenizer; nothing when they exist."""
    db.execute("INSERT OR IGNORE INTO collection VALUES ('tokenizer', ?)", (tokenizer,))
    (recorded,) = db.execute("SELECT value FROM collection WHERE key = 'tokenizer'").fetchone()
    for statement in _TABLES:
        db.execute(statement.replace("{tokenize}", TOKENIZERS[recorded]))


def has_documents(db: sqlite3.Connection) -> bool:
    row = db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'documents_fts'").fetchone()
    return bool(row[0])


def document_list(documents: Any, n: int) -> List[Optional[str]]:
    """``documents`` checked: one str (or None: no text) per row."""
    if isinstance(documents, (str, bytes)) or not isinstance(documents, Sequence):
        raise TypeError(f"documents must be a list of str, not {type(documents).__name__}")
    if len(documents) != n:
        raise ValueError(f"documents has {len(documents)} entries, but there are {n} rows")
    for at, text in enumerate(documents):
        if text is not None and not isinstance(text, str):
            raise TypeError(f"documents[{at}] must be a str or None, not {type(text).__name__}")
    return list(documents)


def write_documents(
    db: sqlite3.Connection,
    ids: npt.NDArray[np.int64],
    documents: Sequence[Optional[str]],
    fresh: bool = False,
) -> None:
    """Stores one text per id and indexes it (a None entry leaves the id
    without text); ``fresh`` says that no id has a text yet (new rows)."""
    if not fresh:
        db.executemany("DELETE FROM documents WHERE id = ?", ((int(i),) for i in ids))
    rows = [(int(i), text) for i, text in zip(ids.tolist(), documents) if text is not None]
    db.executemany("INSERT INTO documents VALUES (?, ?)", rows)
    db.executemany("INSERT INTO documents_fts (rowid, text) VALUES (?, ?)", rows)


def delete_documents(db: sqlite3.Connection, ids: npt.NDArray[np.int64]) -> None:
    if has_documents(db):
        db.executemany("DELETE FROM documents WHERE id = ?", ((int(i),) for i in ids))


def read_documents(db: sqlite3.Connection, ids: npt.NDArray[np.int64]) -> List[Optional[str]]:
    """The text of each id (None where it has none), in the order of ``ids``."""
    if not has_documents(db) or ids.size == 0:
        return [None] * int(ids.size)
    found: Dict[int, str] = {}
    wanted = [int(i) for i in ids]
    step = 500  # within SQLite's bound on parameters
    for start in range(0, len(wanted), step):
        part = wanted[start : start + step]
        marks = ", ".join("?" * len(part))
        found.update(db.execute(f"SELECT id, text FROM documents WHERE id IN ({marks})", part).fetchall())
    return [found.get(i) for i in wanted]


def match_expression(text: Any, syntax: str = "words") -> str:
    """The FTS5 query for ``text``: its words quoted and joined by OR
    (``syntax="words"``), or ``text`` itself (``syntax="fts5"``)."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if syntax == "fts5":
        return text
    if syntax != "words":
        raise ValueError(f"syntax must be 'words' or 'fts5', not {syntax!r}")
    return " OR ".join(_quoted(text))


def _quoted(text: str) -> List[str]:
    return ['"' + word.replace('"', '""') + '"' for word in text.split()]


def phrases_of(text: str, syntax: str) -> Optional[List[str]]:
    """The quoted words of a plain-words query (None for FTS5 syntax)."""
    return _quoted(text) if syntax == "words" else None


# FTS5's bm25() defaults: k1 (each phrase's share is below idf * (k1 + 1)).
_K1 = 1.2
_SELECT = (
    "SELECT rowid, -bm25(documents_fts) AS score FROM documents_fts "
    "WHERE documents_fts MATCH ?{restrict} ORDER BY score DESC, rowid"
)


def _run(db: sqlite3.Connection, statement: str, params: Sequence[Any], match: str) -> List[Any]:
    try:
        return db.execute(statement, params).fetchall()
    except sqlite3.OperationalError as error:
        raise ValueError(f"text query {match!r}: {error}") from None


def _arrays(found: List[Any]) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    ids = np.fromiter((row[0] for row in found), np.int64, len(found))
    scores = np.fromiter((row[1] for row in found), np.float64, len(found))
    return ids, scores


def _pruned(
    db: sqlite3.Connection, match: str, phrases: List[str], k: int, allowed: Optional[npt.NDArray[np.int64]]
) -> Optional[List[Any]]:
    """The rows of the full query that can be among its best ``k``, scored
    by the full query, found without scoring every match (MaxScore): the
    phrases are taken rarest first, and once the best ``k`` scores of the
    rows that match the rarest ones exceed the most the other phrases can
    give together, a row matching only those others cannot be among the
    best ``k``. None when no such split exists (every match is scored)."""
    (rows,) = db.execute("SELECT count(*) FROM documents").fetchone()
    hits = [db.execute("SELECT count(*) FROM documents_fts WHERE documents_fts MATCH ?", (p,)).fetchone()[0] for p in phrases]
    bounds = []
    for n in hits:
        idf = math.log((rows - n + 0.5) / (n + 0.5))
        bounds.append((idf if idf > 0.0 else 1e-6) * (_K1 + 1.0))
    order = sorted(range(len(phrases)), key=lambda i: (hits[i], i))
    statement = _SELECT.format(restrict=" AND +rowid IN (SELECT rowid FROM documents_fts WHERE documents_fts MATCH ?)")
    for used in range(1, len(order)):
        rest = sum(bounds[i] for i in order[used:])
        # Not worth it when the rarest phrases already match most rows.
        if sum(hits[i] for i in order[:used]) > rows // 2:
            return None
        essential = " OR ".join(phrases[i] for i in order[:used])
        found = _run(db, statement, (match, essential), match)
        scores = [row[1] for row in found]
        if allowed is not None:
            keep = np.isin(np.fromiter((row[0] for row in found), np.int64, len(found)), allowed)
            scores = [s for s, kept in zip(scores, keep.tolist()) if kept]
        if len(scores) >= k and scores[k - 1] > rest * (1.0 + 1e-9):
            return found
    return None


def text_matches(
    db: sqlite3.Connection,
    match: str,
    k: Optional[int],
    allowed: Optional[npt.NDArray[np.int64]],
    phrases: Optional[List[str]] = None,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The best ``k`` (None: every) documents matching the FTS5 query
    ``match`` among the ids ``allowed`` (None: every id), as ids and BM25
    scores negated (larger is better), best first, equal scores by ascending
    id. ``phrases``, the OR-ed phrases ``match`` is made of, lets a query of
    several skip scoring the matches that cannot be among the best ``k``."""
    empty = (np.empty(0, np.int64), np.empty(0, np.float64))
    if not match.strip() or not has_documents(db) or (allowed is not None and allowed.size == 0) or k == 0:
        return empty
    found = None
    if phrases is not None and len(phrases) > 1 and k is not None:
        found = _pruned(db, match, phrases, k, allowed)
    if found is None:
        if allowed is None and k is not None:
            found = _run(db, _SELECT.format(restrict="") + " LIMIT ?", (match, k), match)
        else:
            found = _run(db, _SELECT.format(restrict=""), (match,), match)
    if not found:
        return empty
    ids, scores = _arrays(found)
    if allowed is not None:
        keep = np.isin(ids, allowed)
        ids, scores = ids[keep], scores[keep]
    if k is not None:
        ids, scores = ids[:k], scores[:k]
    return ids, scores


def _document_condition(where_document: Any, params: List[Any]) -> str:
    if not isinstance(where_document, Mapping) or len(where_document) != 1:
        raise ValueError(
            "where_document must be a dict of one operator ($contains, $not_contains, $and, $or), "
            f"not {where_document!r}"
        )
    ((operator, value),) = where_document.items()
    if operator in ("$contains", "$not_contains"):
        if not isinstance(value, str):
            raise TypeError(f"where_document {operator} takes a str, not {type(value).__name__}")
        params.append(value)
        return "instr(text, ?) > 0" if operator == "$contains" else "instr(text, ?) = 0"
    if operator in ("$and", "$or"):
        if isinstance(value, (str, bytes, Mapping)) or not isinstance(value, Sequence) or not value:
            raise ValueError(f"where_document {operator} takes a non-empty list of conditions")
        joiner = " AND " if operator == "$and" else " OR "
        return "(" + joiner.join(_document_condition(part, params) for part in value) + ")"
    raise ValueError(f"where_document: unknown operator {operator!r} ($contains, $not_contains, $and, $or)")


def document_ids(db: sqlite3.Connection, where_document: Any) -> npt.NDArray[np.int64]:
    """The ids whose text satisfies ``where_document``: ``{"$contains": s}``
    (the text holds the substring ``s``, case-sensitive), ``{"$not_contains":
    s}``, and ``$and`` / ``$or`` over a list of such conditions. A row
    without text satisfies none."""
    params: List[Any] = []
    condition = _document_condition(where_document, params)
    if not has_documents(db):
        return np.empty(0, np.int64)
    found = db.execute(f"SELECT id FROM documents WHERE {condition} ORDER BY id", params).fetchall()
    return np.fromiter((row[0] for row in found), np.int64, len(found))
