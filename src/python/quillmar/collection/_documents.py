"""Documents: one text per row in the catalogue's table ``documents``, and
its full-text index, the FTS5 table ``documents_fts`` (external content,
kept in step by triggers, so every write of a document and its index is one
statement of the same transaction as the rows it belongs to).

Text queries are plain words by default: each word is quoted as an FTS5
string, so no user text is a syntax error or runs an FTS5 operator. The
words are joined by OR and ranked by BM25."""

from __future__ import annotations

import sqlite3
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

__all__ = [
    "TOKENIZERS",
    "create_documents",
    "delete_documents",
    "document_ids",
    "has_documents",
    "match_expression",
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
    """CREATE TRIGGER IF NOT EXISTS documents_insert AFTER INSERT ON documents BEGIN
        INSERT INTO documents_fts (rowid, text) VALUES (new.id, new.text);
    END""",
    """CREATE TRIGGER IF NOT EXISTS documents_delete AFTER DELETE ON documents BEGIN
        INSERT INTO documents_fts (documents_fts, rowid, text) VALUES ('delete', old.id, old.text);
    END""",
    """CREATE TRIGGER IF NOT EXISTS documents_update AFTER UPDATE ON documents BEGIN
        INSERT INTO documents_fts (documents_fts, rowid, text) VALUES ('delete', old.id, old.text);
        INSERT INTO documents_fts (rowid, text) VALUES (new.id, new.text);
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
    db: sqlite3.Connection, ids: npt.NDArray[np.int64], documents: Sequence[Optional[str]]
) -> None:
    """Stores one text per id (a None entry removes the id's text)."""
    rows = [(int(i), text) for i, text in zip(ids, documents) if text is not None]
    db.executemany(
        "INSERT INTO documents VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET text = excluded.text", rows
    )
    empty = [(int(i),) for i, text in zip(ids, documents) if text is None]
    if empty:
        db.executemany("DELETE FROM documents WHERE id = ?", empty)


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
    return " OR ".join('"' + word.replace('"', '""') + '"' for word in text.split())


def text_matches(
    db: sqlite3.Connection,
    match: str,
    k: Optional[int],
    allowed: Optional[npt.NDArray[np.int64]],
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The best ``k`` (None: every) documents matching the FTS5 query
    ``match`` among the ids ``allowed`` (None: every id), as ids and BM25
    scores negated (larger is better), best first, equal scores by ascending
    id."""
    empty = (np.empty(0, np.int64), np.empty(0, np.float64))
    if not match.strip() or not has_documents(db) or (allowed is not None and allowed.size == 0):
        return empty
    statement = (
        "SELECT rowid, -bm25(documents_fts) AS score FROM documents_fts "
        "WHERE documents_fts MATCH ? ORDER BY score DESC, rowid"
    )
    try:
        if allowed is None and k is not None:
            found = db.execute(statement + " LIMIT ?", (match, k)).fetchall()
        else:
            found = db.execute(statement, (match,)).fetchall()
    except sqlite3.OperationalError as error:
        raise ValueError(f"text query {match!r}: {error}") from None
    if not found:
        return empty
    ids = np.fromiter((row[0] for row in found), np.int64, len(found))
    scores = np.fromiter((row[1] for row in found), np.float64, len(found))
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
