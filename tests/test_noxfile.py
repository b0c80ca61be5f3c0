"""noxfile.py tests on real interpreters only: pyenv's versions first, the
newest patch release first, then PATH; a candidate that does not run (a pyenv
shim for a version that is not selected) or reports another version is passed
over, and a version with no interpreter is left to nox to report as missing."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

from helpers import ROOT


@pytest.fixture(scope="module")
def noxfile():
    spec = importlib.util.spec_from_file_location("quillmar_noxfile", ROOT / "noxfile.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def script(path: Path, body: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n", encoding="utf-8")
    path.chmod(0o755)


# Each case: what is installed, as (place, behaviour) with place a pyenv
# version directory or "path" and behaviour the version it reports or SHIM (it
# fails as a pyenv shim does); then where the interpreter found lives, with
# pyenv on PATH and without it (its directory is then not searched).
SHIM = "shim"
CASES = {
    "newest patch release, not the last in name order": (
        [("3.9.9", "3.9"), ("3.9.18", "3.9")],
        "pyenv/3.9.18",
        None,
    ),
    "a broken newest release is passed over": ([("3.9.18", SHIM), ("3.9.9", "3.9")], "pyenv/3.9.9", None),
    "pyenv before PATH": ([("path", "3.9"), ("3.9.18", "3.9")], "pyenv/3.9.18", "path"),
    "free-threaded and dev builds are not 3.9.N": (
        [("3.9.18t", "3.9"), ("3.9-dev", "3.9"), ("path", "3.9")],
        "path",
        "path",
    ),
    "a shim on PATH is passed over": ([("path", SHIM)], None, None),
    "an interpreter reporting another version is passed over": (
        [("3.9.18", "3.10"), ("path", "3.11")],
        None,
        None,
    ),
    "nothing installed": ([], None, None),
}


@pytest.mark.parametrize("installed, with_pyenv, without_pyenv", CASES.values(), ids=CASES.keys())
def test_find_interpreter_takes_the_first_real_one(
    noxfile, tmp_path, monkeypatch, installed, with_pyenv, without_pyenv
):
    root, path_dir, tools = tmp_path / "pyenv", tmp_path / "bin", tmp_path / "tools"
    place_of = {}
    for place, behaviour in installed:
        exe = (path_dir if place == "path" else root / "versions" / place / "bin") / "python3.9"
        place_of[str(exe)] = "path" if place == "path" else f"pyenv/{place}"
        if behaviour == SHIM:
            script(exe, 'echo "pyenv: python3.9: command not found" >&2; exit 127')
        else:
            script(exe, f'echo "CPython {behaviour} {exe}"')
    script(tools / "pyenv", f'[ "$1" = root ] && echo "{root}"')

    for path, expected in ((f"{tools}:{path_dir}", with_pyenv), (str(path_dir), without_pyenv)):
        monkeypatch.setenv("PATH", path)
        found = noxfile.find_interpreter("3.9")
        assert (place_of[found] if found else None) == expected, path


def test_the_constraints_pin_every_test_requirement():
    # Every requirement of the extras the test scripts install, and every build
    # tool they use, has an exact pin for this Python in tests/constraints.txt:
    # a tool added to an extra without refreshing the pins fails here.
    from packaging.requirements import Requirement

    try:
        import tomllib
    except ImportError:  # Python < 3.11
        import tomli as tomllib
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    wanted = [Requirement(r) for r in project["build-system"]["requires"]]
    for extra in ("test", "distributed", "hdf5", "format"):
        wanted += [Requirement(r) for r in project["project"]["optional-dependencies"][extra]]
    pins = {}
    for line in (ROOT / "tests" / "constraints.txt").read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            pin = Requirement(line)
            if pin.marker is None or pin.marker.evaluate():
                assert pin.name not in pins, f"{pin.name} is pinned twice for this Python"
                (spec,) = pin.specifier
                assert spec.operator == "==", line
                pins[pin.name] = spec.version
    canonical = {name.lower().replace("_", "-"): version for name, version in pins.items()}
    for requirement in wanted:
        if requirement.marker is not None and not requirement.marker.evaluate():
            continue  # not installed on this Python
        name = requirement.name.lower().replace("_", "-")
        assert name in canonical, f"{requirement} has no pin in tests/constraints.txt"
        assert requirement.specifier.contains(canonical[name]), (requirement, canonical[name])
