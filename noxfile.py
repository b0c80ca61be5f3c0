"""The Python suite on every supported CPython: one session per version.

    nox                      # every version this machine has
    nox -s tests-3.12        # one version
    nox -s tests-3.12 -- -m slow   # arguments after -- go to pytest

Each session builds the wheel for its interpreter (`pip wheel .`, isolated
build; the CMake build directory build/<wheel tag> is kept, so a second run
only relinks), installs it with the `test`, `distributed`, `langchain` and
`llamaindex` extras into the session's fresh virtual environment (the
standard library's venv: virtualenv no longer creates environments for 3.9),
and runs tests/ against the
installed copy. Tests marked `slow` are left out unless asked for (a later -m
wins): CI runs them once, in tests/run.sh.

Interpreters are found here, not by nox: under `pyenv root` first (pyenv's
shims on PATH are scripts that fail for a version that is not selected), then
on PATH, and each candidate must run and report the right version. A version
that is not found is handed to nox by name with downloads off, so nox reports
it as missing: an error by default when CI is set, a skip with
--no-error-on-missing-interpreters.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import nox

VERSIONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
ROOT = Path(__file__).resolve().parent
# The extras each session installs with the wheel: with `distributed`, every
# version type-checks and tests quillmar.distributed against the Dask release
# pip picks for it (2024.8.0 on 3.9); with `langchain` and `llamaindex`, 3.10
# and later test the framework adapters (the frameworks need 3.10; on 3.9 the
# extras install nothing and those tests skip).
EXTRAS = "test,distributed,langchain,llamaindex"
# One JSON file per version: what .ci/run prints at the end.
RESULTS = ROOT / "build" / "nox" / "results"
# The pinned test tools (tests/refresh_constraints.py writes them), for the
# wheel's isolated build and for the install into the session.
CONSTRAINTS = ROOT / "tests" / "constraints.txt"

nox.options.envdir = str(ROOT / "build" / "nox" / "envs")
nox.options.download_python = "never"


def real_interpreter(candidate: str, version: str) -> str | None:
    """The interpreter behind `candidate` if it runs and is CPython `version`."""
    probe = (
        "import sys, platform; "
        "print(platform.python_implementation(), '%d.%d' % sys.version_info[:2], sys.executable)"
    )
    try:
        out = subprocess.run(
            [candidate, "-c", probe], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    fields = out.stdout.split(maxsplit=2)
    if out.returncode != 0 or fields[:2] != ["CPython", version] or len(fields) < 3:
        return None
    return fields[2].strip()


def pyenv_candidates(version: str) -> list[str]:
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        return []
    try:
        root = subprocess.run(
            [pyenv, "root"], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL, check=True
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return []
    # 3.X.Y only (no "3.13.0t", "3.12-dev"), newest patch release first.
    found = []
    for entry in Path(root, "versions").glob(f"{version}.*"):
        m = re.fullmatch(re.escape(version) + r"\.(\d+)", entry.name)
        if m:
            found.append((int(m.group(1)), str(entry / "bin" / f"python{version}")))
    return [path for _, path in sorted(found, reverse=True)]


def find_interpreter(version: str) -> str | None:
    path_candidates = [
        os.path.join(d, f"python{version}") for d in os.environ.get("PATH", "").split(os.pathsep) if d
    ]
    for candidate in pyenv_candidates(version) + path_candidates:
        if os.access(candidate, os.X_OK):
            found = real_interpreter(candidate, version)
            if found:
                return found
    return None


def junit_counts(path: Path) -> dict[str, float]:
    suite = ET.parse(path).getroot()
    if suite.tag == "testsuites":
        suite = suite[0]
    total, failed = int(suite.get("tests", 0)), int(suite.get("failures", 0))
    errors, skipped = int(suite.get("errors", 0)), int(suite.get("skipped", 0))
    return {
        "passed": total - failed - errors - skipped,
        "failed": failed,
        "errors": errors,
        "skipped": skipped,
        "pytest_seconds": float(suite.get("time", 0.0)),
    }


def tests(session: nox.Session) -> None:
    """Build the wheel for this Python, install it fresh with its extras, run tests/."""
    started = time.monotonic()
    version = session.name.rpartition("-")[2]
    tmp = Path(session.create_tmp())
    dist = tmp / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    session.env["PIP_CONSTRAINT"] = str(CONSTRAINTS)
    session.run("python", "-m", "pip", "wheel", ".", "--no-deps", "-q", "-w", str(dist))
    (wheel,) = dist.glob("quillmar-*.whl")
    session.install(f"{wheel}[{EXTRAS}]", "-c", str(CONSTRAINTS))

    RESULTS.mkdir(parents=True, exist_ok=True)
    junit = tmp / "junit.xml"
    junit.unlink(missing_ok=True)
    result = RESULTS / f"{version}.json"
    result.unlink(missing_ok=True)
    # The `pytest` script, not `python -m pytest`: the latter puts the current
    # directory first on sys.path.
    try:
        session.run(
            "pytest", "-p", "no:cacheprovider", f"--junitxml={junit}", "-m", "not slow", *session.posargs
        )
    finally:
        if junit.exists():
            counts = junit_counts(junit)
            python = (
                session.run("python", "-c", "import sys; print(sys.version.split()[0])", silent=True) or ""
            )
            summary = {
                "version": python.strip(),
                **counts,
                "session_seconds": round(time.monotonic() - started, 1),
            }
            result.write_text(json.dumps(summary) + "\n", encoding="utf-8")
            session.log(
                f"CPython {summary['version']}: {counts['passed']} passed, "
                f"{counts['skipped']} skipped, {counts['failed']} failed, "
                f"{counts['errors']} errors; tests {counts['pytest_seconds']:.1f} s, "
                f"session {summary['session_seconds']:.1f} s"
            )


for _version in VERSIONS:
    nox.session(
        tests,
        name=f"tests-{_version}",
        python=find_interpreter(_version) or _version,
        venv_backend="venv",
        tags=["tests"],
    )
