"""The collection commands: ``create``, ``add``, ``get`` and ``delete``,
and what ``info`` and ``search`` do when given a collection's directory.

    quillmar create docs -d 384 --metric cosine --column lang:text
    quillmar add docs vectors.npy --ids ids.npy --metadata meta.csv
    quillmar get docs --where "lang = 'en'" --limit 10 --json
    quillmar delete docs --ids 3,17
    quillmar info docs
    quillmar search docs --query-file q.npy --where "lang = 'en'"
"""

from __future__ import annotations

import argparse
import csv
import json
import os
from typing import Any, Dict, Iterator, List, Mapping, Optional

import numpy as np
import numpy.typing as npt

from ..collection import CATALOG, Collection, external_ids
from ..dtypes import STORED_TYPES
from ..io import input_format, open_source, row_ranges
from . import _shared
from ._shared import (
    CliError,
    add_command,
    add_dataset_option,
    add_row_options,
    int_at_least,
    json_lines,
    metric,
    print_results,
    queries_or_usage_error,
    search_and_print,
)


def is_collection(path: str) -> bool:
    """Whether a command's FILE argument names a collection's directory (one
    that holds a catalogue; another directory is refused as a file would be)."""
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, CATALOG))


def add_commands(commands: Any) -> None:
    """Adds ``create``, ``add`` and ``check`` to the command line's subcommands."""
    create = add_command(
        commands,
        "create",
        run_create,
        "make a new, empty collection",
        "Make a collection in DIR (which must not exist, or be an empty directory): "
        "a directory of vectors with stable ids, filled with 'quillmar add' and "
        "searched with 'quillmar search DIR'.",
        "quillmar create docs -d 384 --dtype float16",
    )
    create.add_argument("dir", metavar="DIR")
    create.add_argument(
        "--dimensions", "-d", type=int_at_least(1), required=True, metavar="D", help="values per vector"
    )
    create.add_argument(
        "--dtype",
        choices=tuple(STORED_TYPES),
        default="float32",
        help="stored type of the vectors (default: float32)",
    )
    create.add_argument(
        "--tokenizer",
        choices=("unicode61", "porter", "trigram"),
        default="unicode61",
        help="tokenizer of the documents' full-text index (default: unicode61)",
    )
    create.add_argument(
        "--embedding",
        metavar="MODEL",
        help="a sentence-transformers model (a name on the Hugging Face hub or a folder), recorded "
        "as the collection's embedding function, e.g. sentence-transformers/all-MiniLM-L6-v2",
    )
    create.add_argument(
        "--metric",
        type=metric,
        default="dot_product",
        metavar="NAME",
        help="the collection's metric, the default of its searches (default: dot_product)",
    )
    create.add_argument("--ids", choices=("int", "str"), default="int", help="the kind of ids (default: int)")
    create.add_argument(
        "--column",
        action="append",
        default=[],
        metavar="NAME:TYPE",
        help="a metadata column (TYPE text, integer or real); repeat for more",
    )

    add = add_command(
        commands,
        "add",
        run_add,
        "append the vectors of a file to a collection",
        "Append the vectors of FILE (.npy, .fvecs or HDF5, as for 'convert') to the "
        "collection DIR, converted to its stored type by the rules of 'convert', in "
        "one step: all of them or, on any error, none. Without --ids, ids continue "
        "from the largest id ever used, plus one.",
        "quillmar add docs vectors.npy --ids ids.npy",
    )
    add.add_argument("dir", metavar="DIR")
    add.add_argument(
        "input",
        metavar="FILE",
        nargs="?",
        help="a .npy, .fvecs, .h5 or .hdf5 file (leave it out to embed --documents "
        "with the collection's embedding function)",
    )
    add.add_argument(
        "--documents",
        metavar="DOCS",
        help="one text per vector: a text file of one per line, or JSON lines "
        '(.jsonl or .ndjson) of strings or of objects with a "text" (or "document") member',
    )
    add.add_argument(
        "--ids", metavar="IDS.npy", help="the ids of the vectors: a 1-D integer .npy, one id per vector"
    )
    add_dataset_option(add)
    add.add_argument(
        "--metadata",
        metavar="META",
        help="one row of metadata per vector: a CSV file with a header row of column names, or "
        "JSON lines (.jsonl, .ndjson) of objects; values go to the collection's columns",
    )

    check = add_command(
        commands,
        "check",
        run_check,
        "read every byte of a collection and check it against its checksums",
        "Read every segment of the collection DIR, and its ids and deletion bitmaps, "
        "and compare them with the checksums recorded when they were written. Names each "
        "damaged segment and exits 1 if there is one; segments written before the catalogue "
        "kept checksums are read and listed as unchecked.",
        "quillmar check docs",
    )
    check.add_argument("dir", metavar="DIR")

    get = add_command(
        commands,
        "get",
        run_get,
        "print rows of a collection: ids and metadata, vectors on request",
        "Print the rows of DIR chosen by --ids (in their order) or --where (in "
        "the collection's order), or every row: one line each, the id and the metadata.",
        "quillmar get docs --where \"lang = 'en'\" --limit 5 --json",
    )
    add_row_options(get)
    get.add_argument("--limit", type=int_at_least(1), metavar="N", help="at most N rows")
    get.add_argument("--offset", type=int, default=0, metavar="N", help="skip the first N rows")
    get.add_argument("--vectors", action="store_true", help="print each row's vector too")
    get.add_argument("--json", action="store_true", help="JSON lines instead of a table")

    delete = add_command(
        commands,
        "delete",
        run_delete,
        "delete rows of a collection by id or by a condition",
        "Delete the rows of DIR given by --ids, or those --where keeps (or, with "
        "both, the rows of --ids that --where keeps), in one step.",
        "quillmar delete docs --where \"lang = 'de'\"",
    )
    add_row_options(delete)


def run_check(args: argparse.Namespace) -> None:
    with Collection(args.dir) as collection:
        report = collection.verify()
    for file in report["damaged"]:
        print(f"damaged:   {os.path.join(args.dir, file)}")
    for file in report["unchecked"]:
        print(f"unchecked: {os.path.join(args.dir, file)} (written before checksums were kept)")
    print(
        f"checked {report['segments']} segments, {report['bytes']} bytes: "
        f"{len(report['damaged'])} damaged, {len(report['unchecked'])} without checksums"
    )
    if report["damaged"]:
        raise ValueError(f"{args.dir}: {len(report['damaged'])} damaged segments")


def run_create(args: argparse.Namespace) -> None:
    embedding = None
    if args.embedding is not None:
        from ..embed import SentenceTransformerEmbedding

        embedding = SentenceTransformerEmbedding(args.embedding)
    columns: Dict[str, str] = {}
    for spec in args.column:
        name, colon, kind = spec.partition(":")
        if not colon or not name:
            args.parser.error(f"--column {spec!r}: expected NAME:TYPE, e.g. lang:text")
        columns[name] = kind
    try:
        made = Collection.create(
            args.dir,
            args.dimensions,
            dtype=args.dtype,
            tokenizer=args.tokenizer,
            embedding=embedding,
            metadata=columns or None,
            metric=args.metric,
            ids=args.ids,
        )
    except (TypeError, ValueError) as error:
        raise CliError(f"{args.dir}: {error}") from None
    with made as collection:
        print(
            f"created {args.dir}: an empty collection of {collection.dims}-dimensional "
            f"{collection.dtype} vectors"
        )


def read_documents(path: str) -> List[str]:
    """The texts of a --documents file: JSON lines (.jsonl, .ndjson) of
    strings or of objects with a "text" or "document" member, or else one
    text per line."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        raise CliError(f"{path}: cannot read the documents: {error}") from None
    if not path.lower().endswith((".jsonl", ".ndjson")):
        return lines
    texts: List[str] = []
    for number, value in json_lines(path, lines):
        if isinstance(value, dict):
            value = value.get("text", value.get("document"))
        if not isinstance(value, str):
            raise CliError(f'{path}, line {number}: a string or an object with a "text" string expected')
        texts.append(value)
    return texts


def read_metadata_file(path: str, columns: Mapping[str, str]) -> List[Dict[str, Any]]:
    """The rows of a --metadata file: JSON lines of objects (each with its own
    keys), or CSV with a header row (each value read as its column's type, a
    column not declared as text; an empty field is NULL)."""
    rows: List[Mapping[str, Any]] = []
    try:
        with open(path, encoding="utf-8", newline="") as file:
            if path.lower().endswith((".jsonl", ".ndjson")):
                for number, value in json_lines(path, file):
                    if not isinstance(value, dict):
                        raise CliError(f"{path}, line {number}: a JSON object expected")
                    rows.append(value)
            else:
                for number, record in enumerate(csv.DictReader(file), start=2):
                    rows.append(
                        {k: _csv_value(v, columns.get(k), path, number, k) for k, v in record.items()}
                    )
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise CliError(f"{path}: cannot read the metadata: {error}") from None
    return [dict(row) for row in rows]


def _csv_value(text: Optional[str], kind: Optional[str], path: str, line: int, name: str) -> Any:
    if text is None or text == "" or kind is None:
        return None if text == "" else text
    try:
        return int(text) if kind == "integer" else float(text) if kind == "real" else text
    except ValueError:
        raise CliError(f"{path}, line {line}: column {name!r} ({kind}) cannot hold {text!r}") from None


def _ids_option(text: str, kind: str = "int") -> Any:
    """--ids: comma-separated ids (str ids for a collection of str ids), or
    a 1-D integer .npy file."""
    if kind == "str":
        return [part for part in text.split(",") if part]
    if text.lower().endswith(".npy"):
        try:
            array = np.load(text, allow_pickle=False)
        except (OSError, ValueError) as error:
            raise CliError(f"{text}: not a readable .npy file: {error}") from None
    else:
        try:
            array = np.array([int(part) for part in text.split(",") if part.strip()], np.int64)
        except ValueError:
            raise CliError(f"--ids {text!r}: expected comma-separated integers or a .npy file") from None
    try:
        return external_ids(array, "--ids")
    except (TypeError, ValueError) as error:
        raise CliError(str(error)) from None


def run_get(args: argparse.Namespace) -> None:
    with Collection(args.dir) as collection:
        include = ("metadata", "vectors") if args.vectors else ("metadata",)
        try:
            found = collection.get(
                None if args.ids is None else _ids_option(args.ids, collection.id_kind),
                where=args.where,
                include=include,
                limit=args.limit,
                offset=args.offset,
            )
        except KeyError as error:
            raise CliError(f"{args.dir}: id {error.args[0]} is not in the collection") from None
        except (TypeError, ValueError) as error:
            raise CliError(f"{args.dir}: {error}") from None
    for at, row_id in enumerate(found["ids"].tolist()):
        meta = found["metadata"][at]
        if args.json:
            line: Dict[str, Any] = {"id": row_id, "metadata": meta}
            if args.vectors:
                line["vector"] = [float(v) for v in found["vectors"][at]]
            print(json.dumps(line))
        else:
            vector = f"  {found['vectors'][at].tolist()}" if args.vectors else ""
            print(f"{row_id}  {json.dumps(meta)}{vector}")


def run_delete(args: argparse.Namespace) -> None:
    if args.ids is None and args.where is None:
        args.parser.error("one of --ids and --where is required")
    with Collection(args.dir, mode="w") as collection:
        try:
            gone = collection.delete(
                None if args.ids is None else _ids_option(args.ids, collection.id_kind), where=args.where
            )
        except (TypeError, ValueError) as error:
            raise CliError(f"{args.dir}: {error}") from None
        print(f"deleted {gone} rows from {args.dir}; it holds {len(collection)}")


def run_add(args: argparse.Namespace) -> None:
    documents = None if args.documents is None else read_documents(args.documents)
    if args.input is None:
        if documents is None:
            args.parser.error("FILE is required unless --documents are to be embedded")
        if args.dataset is not None or args.ids is not None:
            args.parser.error("--dataset and --ids apply with FILE only")
        with Collection(args.dir, mode="w") as collection:
            try:
                ids = collection.add(documents=documents)
            except (TypeError, ValueError, ImportError) as error:
                raise CliError(f"{args.dir}: {error}") from None
            print(f"added {ids.size} embedded documents to {args.dir}; it holds {len(collection)}")
        return
    if args.dataset is not None and input_format(args.input, "input") != "hdf5":
        args.parser.error("--dataset applies to HDF5 input only")
    with Collection(args.dir, mode="w") as collection:
        source = open_source(args.input, args.dataset, "input")
        try:
            if source.width != collection.dims:
                raise CliError(
                    f"{args.input}: vectors have {source.width} values, but the collection's "
                    f"vectors have {collection.dims}"
                )
            given = None if args.ids is None else _read_ids(args.ids, source.rows)
            meta = None if args.metadata is None else read_metadata_file(args.metadata, collection.columns)
            if meta is not None and len(meta) != source.rows:
                raise CliError(f"{args.metadata}: {len(meta)} rows of metadata for {source.rows} vectors")
            if documents is not None or meta is not None:
                if documents is not None and len(documents) != source.rows:
                    raise CliError(f"{args.documents}: {len(documents)} documents for {source.rows} vectors")
                try:
                    ids = collection.add(
                        source.values(0, source.rows), given, metadata=meta, documents=documents
                    )
                except (TypeError, ValueError) as error:
                    raise CliError(f"{args.dir}: {error}") from None
                what = (
                    "documents"
                    if meta is None
                    else "metadata"
                    if documents is None
                    else "metadata and documents"
                )
                print(f"added {ids.size} vectors with {what} to {args.dir}; it holds {len(collection)}")
                return

            def blocks() -> Iterator[npt.NDArray[Any]]:
                # Each input's own values: the collection rounds them once.
                for start, stop in row_ranges(source.rows, source.width, _shared._CHUNK_BYTES):
                    yield source.values(start, stop)

            ids = collection.add_blocks(blocks(), source.rows, given)
        finally:
            source.close()
        if ids.size > 1 and ids[-1] - ids[0] == ids.size - 1 and bool(np.all(np.diff(ids) == 1)):
            shown = f"ids {ids[0]} ... {ids[-1]}"
        else:
            shown = "the given ids" if ids.size != 1 else f"id {ids[0]}"
        print(f"added {ids.size} vectors to {args.dir} ({shown}); it holds {len(collection)}")


def _read_ids(path: str, rows: int) -> npt.NDArray[np.int64]:
    if input_format(path, "ids file") != "npy":
        raise CliError(f"{path}: ids must be a .npy file (a 1-D integer array)")
    try:
        array = np.load(path, allow_pickle=False)
    except ValueError as error:
        raise CliError(f"{path}: not a readable .npy file: {error}") from None
    if array.ndim != 1 or array.dtype.kind not in "iu":
        raise CliError(f"{path}: ids must be a 1-D integer array, got {array.dtype} of shape {array.shape}")
    if array.size != rows:
        raise CliError(f"{path}: {array.size} ids for {rows} vectors")
    try:
        return external_ids(array, path)
    except (TypeError, ValueError) as error:
        raise CliError(str(error)) from None


def _check_layout(args: argparse.Namespace, collection: Collection) -> None:
    """-d and --dtype are optional for a collection, which records its own;
    when given, they must be the collection's."""
    dims = collection.dims
    if args.dimensions is not None and args.dimensions != dims:
        raise CliError(f"{args.file}: the collection's vectors have {dims} dimensions, not {args.dimensions}")
    if args.dtype is not None and args.dtype.name != collection.dtype:
        raise CliError(
            f"{args.file}: the collection stores {collection.dtype} values, not {args.dtype.name} "
            "(--dtype is the collection's own; leave it out)"
        )


def run_info(args: argparse.Namespace) -> None:
    with Collection(args.file) as collection:
        _check_layout(args, collection)
        info = collection.info()
    columns = ", ".join(f"{name} {kind}" for name, kind in info["columns"].items()) or "none"
    print(
        f"collection:  {args.file}\n"
        f"vectors:     {info['rows']}\n"
        f"deleted:     {info['deleted']}\n"
        f"dimensions:  {info['dims']}\n"
        f"stored type: {info['dtype']}\n"
        f"metric:      {info['metric']}\n"
        f"segments:    {info['segments']}\n"
        f"columns:     {columns}\n"
        f"wal bytes:   {info['wal_bytes']}"
    )


def run_search(args: argparse.Namespace) -> None:
    with Collection(args.file) as collection:
        _check_layout(args, collection)
        args.dimensions = collection.dims
        if args.text is not None:
            _search_text(collection, args)
            return
        queries = queries_or_usage_error(args)
        if queries.shape[0] == 0:
            return
        search_and_print(collection, queries, args, where=args.where)


def _search_text(collection: Collection, args: argparse.Namespace) -> None:
    """--text: BM25 alone (--keywords, or no vector and no embedding
    function), else fused with the vector search of --query or of the text
    embedded."""
    if args.within is not None:
        args.parser.error("--within does not apply with --text")
    try:
        if args.keywords or (args.query is None and args.query_file is None and collection.embedding is None):
            if args.query is not None or args.query_file is not None:
                args.parser.error("--keywords takes no --query or --query-file")
            ids, scores = collection.search_text(args.text, args.k, where=args.where)
        else:
            vector = None
            if args.query is not None or args.query_file is not None:
                queries = queries_or_usage_error(args)
                if queries.shape[0] != 1:
                    raise CliError("--text takes one query vector")
                vector = queries[0]
            ids, scores = collection.hybrid_search(
                args.text, vector, args.k, metric=args.metric, threads=args.threads, where=args.where
            )
    except (ValueError, ImportError) as error:
        raise CliError(str(error)) from None
    print_results([ids], [scores], args.json, label="id")
