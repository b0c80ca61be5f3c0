"""Structured filters: a dict in the shape users know from document stores
(``{"lang": "en", "year": {"$gte": 2020}}``), validated operator by operator
and compiled to an SQL expression with bound parameters, which then runs
through the same read-only path, authorizer and budget as an SQL ``where``.

The language:

- ``{field: value}``: equal (``None``: the field is NULL);
- ``{field: {op: value, ...}}``: every operator holds, ``op`` one of
  ``$eq $ne $gt $gte $lt $lte $in $nin $contains``;
- ``{"$and": [f, ...]}``, ``{"$or": [f, ...]}``, ``{"$not": f}``;
- several keys in one dict: all of them hold.

A field is ``id``, a declared column, or else a schemaless key (read from
the row's JSON object in ``extras``; a missing key and null are NULL, and a
value only compares with an operand of its JSON type: numbers, strings or
booleans). ``$ne`` and ``$nin`` keep rows where the field is NULL (as a
missing field in a document store); the order operators never match NULL.
``$contains`` is a case-sensitive substring of a text column or value (a
str operand), and on a schemaless key also holds for a list that has the
operand (a str, a number, True or False) as an element, equal as ``$eq``
has it (``json_each`` over the list in SQL). No user value (nor a key's
path) is ever formatted into the SQL."""

from __future__ import annotations

import math
import operator
import re
from typing import Any, Callable, List, Mapping, Tuple, Union

from ._extras import FALSE, INTEGER, NULL, REAL, TEXT, TRUE, KeyColumn, key_path

__all__ = ["OPERATORS", "Column", "compile_filter", "evaluate_filter"]

_COMPARE = {"$eq": "=", "$ne": "IS NOT", "$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
OPERATORS = (*_COMPARE, "$in", "$nin", "$contains")
_LOGIC = ("$and", "$or", "$not")
# The places of a schemaless key's SQL that take a bound value: its JSON
# type, its value, its path, an operand.
_TOKENS = re.compile(r"(\{t\}|\{v\}|\{p\}|\?)")
# The NumPy comparison of each comparison operator but $ne (which is IS NOT).
_UFUNCS = {"$eq": "equal", "$gt": "greater", "$gte": "greater_equal", "$lt": "less", "$lte": "less_equal"}


def compile_filter(where: Mapping[str, Any], columns: Mapping[str, str]) -> Tuple[str, List[Any]]:
    """The SQL expression and its parameters for the filter ``where`` over
    ``columns`` (name to "text", "integer" or "real") and ``id``. A filter
    that is malformed, names an unknown field or operator, or gives a value
    of the wrong type for its field is a ValueError (TypeError for a value
    that is no filter at all) saying where."""
    params: List[Any] = []
    sql = _node(where, columns, params, "where")
    return sql, params


def _node(node: Any, columns: Mapping[str, str], params: List[Any], at: str) -> str:
    if not isinstance(node, Mapping):
        raise TypeError(f"{at}: a filter must be a dict, not {type(node).__name__}")
    if not node:
        raise ValueError(f"{at}: an empty filter")
    parts = []
    for key, value in node.items():
        if not isinstance(key, str):
            raise TypeError(f"{at}: a key must be a str, not {type(key).__name__}")
        if key in ("$and", "$or"):
            if not isinstance(value, (list, tuple)) or not value:
                raise ValueError(f"{at}: {key} takes a non-empty list of filters, not {value!r}")
            inner = [_node(v, columns, params, f"{at}.{key}[{i}]") for i, v in enumerate(value)]
            parts.append("(" + (" AND " if key == "$and" else " OR ").join(inner) + ")")
        elif key == "$not":
            parts.append(f"(NOT {_node(value, columns, params, f'{at}.$not')})")
        elif key.startswith("$"):
            raise ValueError(
                f"{at}: unknown operator {key!r} here; a filter's keys are fields or {', '.join(_LOGIC)}"
            )
        else:
            parts.append(_field(key, value, columns, params, f"{at}.{key}"))
    return parts[0] if len(parts) == 1 else "(" + " AND ".join(parts) + ")"


def _operators(value: Any, at: str) -> Mapping[str, Any]:
    """The operators of a field's condition (a bare value: ``$eq``)."""
    if not isinstance(value, Mapping):
        return {"$eq": value}
    if not value:
        raise ValueError(f"{at}: an empty set of operators")
    return value


def _field(name: str, value: Any, columns: Mapping[str, str], params: List[Any], at: str) -> str:
    if name == "id":
        kind = "integer"
    elif name in columns:
        kind = columns[name]
    else:
        return _key_field(name, value, params, at)
    column = f'metadata."{name}"'  # qualified: the schemaless metadata's join may name a meta too
    value = _operators(value, at)
    parts = []
    for op, operand in value.items():
        where = f"{at}.{op}"
        if op in _COMPARE:
            if operand is None:
                if op not in ("$eq", "$ne"):
                    raise ValueError(f"{where}: None can only be compared with $eq or $ne")
                parts.append(f"({column} IS {'' if op == '$eq' else 'NOT '}NULL)")
                continue
            params.append(_scalar(operand, kind, where))
            if op == "$ne":
                parts.append(f"({column} IS NOT ?)")
            else:
                parts.append(f"({column} {_COMPARE[op]} ?)")
        elif op in ("$in", "$nin"):
            if not isinstance(operand, (list, tuple)) or not operand:
                raise ValueError(f"{where}: takes a non-empty list of values, not {operand!r}")
            values = [_scalar(v, kind, f"{where}[{i}]") for i, v in enumerate(operand)]
            params.extend(values)
            marks = ", ".join("?" * len(values))
            if op == "$in":
                parts.append(f"({column} IN ({marks}))")
            else:
                parts.append(f"({column} IS NULL OR {column} NOT IN ({marks}))")
        elif op == "$contains":
            if kind != "text":
                raise ValueError(f"{where}: $contains applies to a text column, and {name!r} is {kind}")
            if not isinstance(operand, str):
                raise ValueError(f"{where}: $contains takes a str, not {type(operand).__name__}")
            params.append(operand)
            parts.append(f"(instr({column}, ?) > 0)")
        else:
            raise ValueError(f"{where}: unknown operator {op!r}; expected one of {', '.join(OPERATORS)}")
    return parts[0] if len(parts) == 1 else "(" + " AND ".join(parts) + ")"


def _scalar(value: Any, kind: str, at: str) -> Any:
    """A value compared with a field of ``kind``, checked and made a plain
    Python value (NumPy scalars included)."""
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()  # a NumPy scalar
    if isinstance(value, bool):
        raise ValueError(f"{at}: True and False are not values of a {kind} field")
    if kind == "text":
        if isinstance(value, str):
            return value
        raise ValueError(f"{at}: the field holds text, not {type(value).__name__} ({value!r})")
    if isinstance(value, (int, float)):
        return _number(value, at)
    raise ValueError(f"{at}: the field holds numbers, not {type(value).__name__} ({value!r})")


def _number(value: Union[int, float], at: str) -> Union[int, float]:
    """A number compared with a field: within int64 if an int, not NaN."""
    if isinstance(value, int) and not -(2**63) <= value < 2**63:
        raise ValueError(f"{at}: {value} does not fit in a 64-bit integer")
    if value != value:
        raise ValueError(f"{at}: NaN matches nothing; compare with None for a missing value")
    return value


# --- schemaless keys: SQL


def _key_scalar(value: Any, op: str, at: str) -> Any:
    """A value compared with a schemaless key: a str, a number or (for
    equality, membership and ``$contains``) True or False, made a plain
    Python value."""
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()  # a NumPy scalar
    if isinstance(value, bool):
        if op not in ("$eq", "$ne", "$in", "$nin", "$contains"):
            raise ValueError(f"{at}: True and False have no order ({op} takes a str or a number)")
        return value
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return _number(value, at)
    raise ValueError(
        f"{at}: a schemaless key is compared with a str, a number, True or False, not "
        f"{type(value).__name__} ({value!r})"
    )


def _kind_of(value: Any, t: str = "{t}") -> str:
    """The condition on a JSON type ``t`` (by default the key's, ``{t}``)
    for a value of this kind."""
    if isinstance(value, bool):
        return f"{t} = 'true'" if value else f"{t} = 'false'"
    if isinstance(value, str):
        return f"{t} = 'text'"
    return f"{t} IN ('integer', 'real')"


def _key_field(name: str, value: Any, params: List[Any], at: str) -> str:
    """The SQL of the operators on the schemaless key ``name``, over the
    row's ``extras`` entry joined as ``x`` (``x.meta`` NULL for a row
    without one): its JSON type ``t`` and value ``v`` (both NULL for a row
    without the key; ``v`` NULL for null too) by ``json_type`` and
    ``json_extract`` of the bound path, following the declared columns'
    rules for NULL; a value of another JSON type than the operand's (a str
    against a number, True against 1) is never equal, nor in order. The
    elements of a list are read by ``json_each`` of the path ``p``."""
    path = key_path(name, at)
    value = _operators(value, at)
    parts = []
    for op, operand in value.items():
        where = f"{at}.{op}"
        mine: List[Any] = []
        if op in _COMPARE:
            if operand is None:
                if op not in ("$eq", "$ne"):
                    raise ValueError(f"{where}: None can only be compared with $eq or $ne")
                expr = "{v} IS NULL" if op == "$eq" else "{v} IS NOT NULL"
            else:
                x = _key_scalar(operand, op, where)
                if isinstance(x, bool):
                    test = _kind_of(x)
                else:
                    test = f"{_kind_of(x)} AND {{v}} {'=' if op == '$ne' else _COMPARE[op]} ?"
                    mine.append(x)
                if op == "$ne":
                    expr = f"CASE WHEN {{v}} IS NULL THEN 1 ELSE NOT ({test}) END"
                else:
                    expr = f"CASE WHEN {{v}} IS NULL THEN NULL ELSE ({test}) END"
        elif op in ("$in", "$nin"):
            if not isinstance(operand, (list, tuple)) or not operand:
                raise ValueError(f"{where}: takes a non-empty list of values, not {operand!r}")
            values = [_key_scalar(v, op, f"{where}[{i}]") for i, v in enumerate(operand)]
            tests = [_kind_of(flag) for flag in (True, False) if any(v is flag for v in values)]
            for kind in (str, (int, float)):
                group = [v for v in values if isinstance(v, kind) and not isinstance(v, bool)]
                if group:
                    tests.append(f"{_kind_of(group[0])} AND {{v}} IN ({', '.join('?' * len(group))})")
                    mine.extend(group)
            test = " OR ".join(f"({t})" for t in tests)
            if op == "$in":
                expr = f"CASE WHEN {{v}} IS NULL THEN NULL ELSE ({test}) END"
            else:
                expr = f"CASE WHEN {{v}} IS NULL THEN 1 ELSE NOT ({test}) END"
        elif op == "$contains":
            x = _key_scalar(operand, op, where)
            # An element of a list (json_each of the key's path {p}), by the
            # JSON type and value json_each gives it; a list is never an
            # element equal to a scalar.
            element = _kind_of(x, "e.type") + ("" if isinstance(x, bool) else " AND e.value = ?")
            test = f"{{t}} = 'array' AND EXISTS (SELECT 1 FROM json_each(x.meta, {{p}}) AS e WHERE {element})"
            if isinstance(x, str):
                test = f"({{t}} = 'text' AND instr({{v}}, ?) > 0) OR ({test})"
                mine.append(x)
            if not isinstance(x, bool):
                mine.append(x)
            expr = f"CASE WHEN {{v}} IS NULL THEN NULL ELSE ({test}) END"
        else:
            raise ValueError(f"{where}: unknown operator {op!r}; expected one of {', '.join(OPERATORS)}")
        # The type and the value read where they are used; the path is bound
        # at each, the operands in their places.
        sql = []
        operands = iter(mine)
        for token in _TOKENS.split(expr):
            if token == "{t}":
                sql.append("json_type(x.meta, ?)")
                params.append(path)
            elif token == "{v}":
                sql.append("json_extract(x.meta, ?)")
                params.append(path)
            elif token == "{p}":
                sql.append("?")
                params.append(path)
            elif token == "?":
                sql.append("?")
                params.append(next(operands))
            else:
                sql.append(token)
        parts.append("(" + "".join(sql) + ")")
    return parts[0] if len(parts) == 1 else "(" + " AND ".join(parts) + ")"


class Column:
    """A column's values over a snapshot's global rows: ``values`` (int64,
    float64 or str) and ``null``, True where the row has no value."""

    def __init__(self, values: Any, null: Any) -> None:
        self.values = values
        self.null = null


def evaluate_filter(where: Mapping[str, Any], columns: Mapping[str, str], column: Any) -> Any:
    """The rows (a bool mask over the snapshot's global rows) that the
    filter ``where`` keeps, evaluated with NumPy over whole columns, by the
    same three-valued logic as SQLite runs the compiled SQL (a comparison
    with NULL is unknown; NOT of unknown is unknown; a row is kept when the
    whole filter is true). ``column(name)`` gives a :class:`Column`. The
    filter must have passed :func:`compile_filter`."""
    true, _ = _evaluate(where, columns, column)
    return true


def _evaluate(node: Mapping[str, Any], columns: Mapping[str, str], column: Any) -> Tuple[Any, Any]:
    parts = []
    for key, value in node.items():
        if key in ("$and", "$or"):
            inner = [_evaluate(v, columns, column) for v in value]
            parts.append(_and(inner) if key == "$and" else _or(inner))
        elif key == "$not":
            true, unknown = _evaluate(value, columns, column)
            parts.append((~true & ~unknown, unknown))
        else:
            parts.append(_leaf(key, value, columns, column))
    return _and(parts)


def _and(parts: List[Tuple[Any, Any]]) -> Tuple[Any, Any]:
    true, unknown = parts[0]
    for t, u in parts[1:]:
        false = (~true & ~unknown) | (~t & ~u)
        true, unknown = true & t, (unknown | u) & ~false
    return true, unknown


def _or(parts: List[Tuple[Any, Any]]) -> Tuple[Any, Any]:
    true, unknown = parts[0]
    for t, u in parts[1:]:
        true = true | t
        unknown = (unknown | u) & ~true
    return true, unknown


def _leaf(name: str, ops: Any, columns: Mapping[str, str], column: Any) -> Tuple[Any, Any]:
    import numpy as np

    col = column(name)
    if isinstance(col, KeyColumn):
        return _key_leaf(col, ops)
    values, null = col.values, col.null
    known = ~null
    ops = _operators(ops, "where")  # checked by compile_filter before
    parts = []
    for op, operand in ops.items():
        if op in ("$eq", "$ne") and operand is None:
            parts.append((null.copy() if op == "$eq" else known.copy(), np.zeros_like(null)))
            continue
        if op in _COMPARE:
            x = _scalar(operand, columns.get(name, "integer"), op)
            with np.errstate(invalid="ignore"):
                if op == "$ne":  # IS NOT: never unknown
                    parts.append((null | (values != x), np.zeros_like(null)))
                    continue
                compare: Callable[..., Any] = getattr(np, _UFUNCS[op])
                hit = compare(values, x)
            parts.append((known & hit, null.copy()))
        elif op in ("$in", "$nin"):
            xs = [_scalar(v, columns.get(name, "integer"), op) for v in operand]
            inside = np.isin(values, np.array(xs, dtype=values.dtype if values.dtype.kind == "U" else None))
            if op == "$in":
                parts.append((known & inside, null.copy()))
            else:
                parts.append((null | ~inside, np.zeros_like(null)))
        else:  # $contains
            found = np.char.find(values, operand) >= 0
            parts.append((known & found, null.copy()))
    return _and(parts)


# --- schemaless keys: NumPy


_PYTHON = {
    "$eq": operator.eq,
    "$gt": operator.gt,
    "$gte": operator.ge,
    "$lt": operator.lt,
    "$lte": operator.le,
}


def _ints_against(ints: Any, op: str, x: Union[int, float]) -> Any:
    """``ints op x`` for int64 values, exactly (as SQLite compares an
    integer with a real)."""
    import numpy as np

    compare = _PYTHON[op]
    if isinstance(x, int) or (math.isfinite(x) and x.is_integer() and -(2.0**63) <= x < 2.0**63):
        return compare(ints, int(x))
    if not math.isfinite(x) or not -(2.0**63) <= x < 2.0**63:  # beyond every int64
        return np.full(ints.shape, compare(0, x) if math.isfinite(x) else compare(0.0, x))
    below = math.floor(x)  # x lies strictly between below and below + 1
    if op == "$eq":
        return np.zeros(ints.shape, bool)
    return ints > below if op in ("$gt", "$gte") else ints <= below


def _reals_against(reals: Any, op: str, x: Union[int, float]) -> Any:
    """``reals op x`` for float64 values, exactly for an int ``x`` that no
    float64 holds (the values equal to its nearest float64 compare as that
    float64 does with ``x``)."""
    compare = _PYTHON[op]
    near = float(x)
    hit = compare(reals, near)
    if isinstance(x, int) and int(near) != x:
        hit[reals == near] = compare(near, x)
    return hit


def _key_true(col: KeyColumn, x: Any, op: str = "$eq") -> Any:
    """Rows whose value is of the operand's JSON type and satisfies ``op x``."""
    import numpy as np

    tag = col.tag
    if isinstance(x, bool):
        return tag == (TRUE if x else FALSE)
    if isinstance(x, str):
        return (tag == TEXT) & _PYTHON[op](col.texts, x)
    with np.errstate(invalid="ignore"):
        return np.where(
            tag == INTEGER,
            _ints_against(col.ints, op, x),
            (tag == REAL) & _reals_against(col.reals, op, x),
        )


def _key_leaf(col: KeyColumn, ops: Any) -> Tuple[Any, Any]:
    """The (true, unknown) masks of the operators on a schemaless key, by the
    rules of their SQL (see :func:`_key_field`)."""
    import numpy as np

    null = col.tag == NULL
    none = np.zeros_like(null)
    ops = _operators(ops, "where")  # checked by compile_filter before
    parts = []
    for op, operand in ops.items():
        if op in ("$eq", "$ne") and operand is None:
            parts.append((null.copy() if op == "$eq" else ~null, none))
        elif op == "$ne":
            parts.append((null | ~_key_true(col, _key_scalar(operand, op, op)), none))
        elif op in _COMPARE:
            parts.append((_key_true(col, _key_scalar(operand, op, op), op), null.copy()))
        elif op in ("$in", "$nin"):
            inside = np.zeros_like(null)
            for v in operand:
                inside |= _key_true(col, _key_scalar(v, op, op))
            parts.append((inside, null.copy()) if op == "$in" else (null | ~inside, none))
        else:  # $contains
            x = _key_scalar(operand, op, op)
            if isinstance(x, str):
                found = (col.tag == TEXT) & (np.char.find(col.texts, x) >= 0)
            else:
                found = np.zeros_like(null)
            lists = col.elements()
            if lists is not None:
                elements, rows = lists
                found[rows[_key_true(elements, x)]] = True
            parts.append((found, null.copy()))
    return _and(parts)
