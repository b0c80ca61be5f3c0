"""Prints one line per nox test session: the CPython it ran, its pass count and
times, from the files the sessions leave in build/nox/results. A session
without a file did not run its tests (interpreter missing, or it failed
earlier): it is listed as such. The session of this interpreter's version is
not run by .ci/run (its `tests` step ran the suite on it). Exits 1 if no
session ran its tests."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

RESULTS = Path(__file__).resolve().parent.parent / "build" / "nox" / "results"

listing = subprocess.run(
    [sys.executable, "-m", "nox", "--list", "--json", "-t", "tests"],
    capture_output=True,
    text=True,
    check=True,
    stdin=subprocess.DEVNULL,
)
ran = 0
print("python        passed skipped failed errors   tests  session")
for session in json.loads(listing.stdout):
    version = session["name"].rpartition("-")[2]
    path = RESULTS / f"{version}.json"
    if version == "%d.%d" % sys.version_info[:2] and not path.exists():
        print(f"{version:<12}  the whole suite ran in the tests step (this interpreter)")
        continue
    if not path.exists():
        print(f"{version:<12}  no results (interpreter missing, or the session failed before its tests)")
        continue
    r = json.loads(path.read_text(encoding="utf-8"))
    ran += 1
    print(
        f"{r['version']:<12} {r['passed']:>7} {r['skipped']:>7} {r['failed']:>6} {r['errors']:>6}"
        f" {r['pytest_seconds']:>6.0f}s {r['session_seconds']:>7.0f}s"
    )
sys.exit(0 if ran else 1)
