"""The files of a collection's directory sorted out against its catalogue:
the leftovers of writes that did not finish renamed into place or removed,
and a catalogue older than its segments refused."""

from __future__ import annotations

import os
import re
from typing import Set

from ..io import calls

__all__ = ["CATALOG", "sort_files"]

CATALOG = "catalog.sqlite"
_SEGMENT = re.compile(r"seg-(\d{8,})\.bin")
_TEMPORARY = re.compile(r"\.seg-(\d{8,})\.tmp")
_PENDING = re.compile(r"\.seg-(\d{8,})\.pending\.bin")


def sort_files(path: str, registered: Set[str], next_segment: int, refuse: bool = False) -> bool:
    """The rules for the files of the directory ``path``, against the catalogue
    (the files it ``registered`` and its ``next_segment``):

    - a partial file (``.seg-N.tmp``) was never complete: removed;
    - a pending segment (``.seg-N.pending.bin``, complete, not yet
      renamed): renamed into place when the catalogue registers it (the
      commit happened, the rename did not), removed otherwise (its write
      never committed);
    - a segment (``seg-N.bin``) is renamed into place only after its
      commit, so one the catalogue does not register was committed once:
      removed when its number is below the catalogue's next one (the
      catalogue has moved past it: a compaction or a merge replaced it),
      and otherwise proof that the catalogue is older than the segments
      (a lost or damaged ``-wal``). Then, with ``refuse``, a ValueError
      says so before anything is removed; without, nothing is removed.

    Returns whether anything was renamed or removed."""
    names = os.listdir(path)
    newer = sorted(
        name
        for name in names
        if _SEGMENT.fullmatch(name)
        and name not in registered
        and int(_SEGMENT.fullmatch(name)[1]) >= next_segment  # type: ignore[index]
    )
    if newer:
        if not refuse:
            return False
        raise ValueError(
            f"{path}: the catalogue is older than the segment files: {', '.join(newer[:3])}"
            f"{f' and {len(newer) - 3} more' if len(newer) > 3 else ''} were committed after the "
            f"catalogue's last state (is {CATALOG}-wal lost, truncated or damaged?). Nothing was removed. "
            f"To recover, put back the {CATALOG} and {CATALOG}-wal that go with these files (a backup), "
            "or open the collection for reading (mode='r'), which shows the catalogue's older state; "
            "each segment is a raw vectors file that quillmar.Index reads."
        )
    changed = False
    for name in names:
        full = os.path.join(path, name)
        try:
            pending = _PENDING.fullmatch(name)
            if pending is not None and f"seg-{pending[1]}.bin" in registered:
                if not os.path.exists(os.path.join(path, f"seg-{pending[1]}.bin")):
                    calls.replace(full, os.path.join(path, f"seg-{pending[1]}.bin"))
                    changed = True
                    continue
            if (
                _TEMPORARY.fullmatch(name)
                or pending is not None
                or (_SEGMENT.fullmatch(name) and name not in registered)
            ):
                calls.unlink(full)
                changed = True
        except FileNotFoundError:
            pass
    return changed
