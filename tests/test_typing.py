"""The type stubs shipped with the module (quillmar_core-stubs) describe the
module that is installed: checked by mypy's stubtest, by a comparison with the
signatures pybind11 records, and by mypy --strict over the examples and over
probes of what the stubs must accept and refuse."""

from __future__ import annotations

import ast
import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quillmar_core

ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = ROOT / "tests" / "stubtest_allowlist.txt"
PROBES = ROOT / "tests" / "typing" / "usage.py"
CLASSES = ["SearchResult", "Diagnostics", "Match", "SimilarityMetric", "VectorSearchEngine"]


def installed_stub() -> Path:
    files = importlib.metadata.files("quillmar") or []
    stub = next((f for f in files if str(f) == "quillmar_core-stubs/__init__.pyi"), None)
    assert stub is not None, "quillmar_core-stubs/__init__.pyi is not part of the installed distribution"
    return Path(str(stub.locate()))


def run_mypy(tool: str, *args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    # Run outside the source tree so that only installed files are found.
    return subprocess.run([sys.executable, "-m", tool, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=600)


def test_stubs_are_a_complete_stub_only_package_in_the_distribution() -> None:
    stub = installed_stub()
    assert stub.is_file()
    # A py.typed holding "partial" would tell checkers to fall back to the
    # module for anything missing; the stubs are complete.
    assert not (stub.parent / "py.typed").exists()
    assert stub.read_text(encoding="utf-8") == (ROOT / "quillmar_core-stubs" / "__init__.pyi").read_text(
        encoding="utf-8"), "the installed stubs are stale: reinstall the package"


def test_stubtest_finds_no_difference(tmp_path: Path) -> None:
    proc = run_mypy("mypy.stubtest", "quillmar_core", "--allowlist", str(ALLOWLIST),
                    "--mypy-config-file", str(ROOT / "pyproject.toml"), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# --- the stubs against the signatures pybind11 writes into each doc string ---

def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(installed_stub().read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_functions(cls: ast.ClassDef) -> dict[str, list[ast.FunctionDef]]:
    out: dict[str, list[ast.FunctionDef]] = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            out.setdefault(node.name, []).append(node)
    return out


def split_params(text: str) -> list[str]:
    """Split a parameter list at top-level commas."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(<":
            depth += 1
        elif ch in "])>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def runtime_methods() -> list[tuple[str, str, list[tuple[str, str | None]]]]:
    """(class, method, [(parameter, default repr or None)]) for every bound
    method whose doc string carries one pybind11 signature."""
    found = []
    for cls_name in CLASSES:
        cls = getattr(quillmar_core, cls_name)
        for name, value in vars(cls).items():
            doc = getattr(value, "__doc__", None) or ""
            m = re.match(rf"^{re.escape(name)}\((.*)\) -> .*$", doc.split("\n")[0])
            if isinstance(value, property) or m is None:
                continue
            params = []
            for part in split_params(m.group(1)):
                if part in ("/", "*args", "**kwargs") or part.startswith("self"):
                    continue
                pname, _, rest = part.partition(":")
                _, eq, default = rest.partition(" = ")
                params.append((pname.strip(), default if eq else None))
            found.append((cls_name, name, params))
    return found


def test_every_bound_method_is_compared() -> None:
    names = {(c, m) for c, m, _ in runtime_methods()}
    assert {("VectorSearchEngine", "__init__"), ("VectorSearchEngine", "vector_search"),
            ("SimilarityMetric", "__init__"), ("SimilarityMetric", "__setstate__")} <= names


@pytest.mark.parametrize("cls_name, method, params", runtime_methods(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_stub_parameters_and_defaults_match_the_binding(cls_name: str, method: str,
                                                        params: list[tuple[str, str | None]]) -> None:
    defs = stub_functions(stub_classes()[cls_name]).get(method)
    assert defs, f"{cls_name}.{method} is missing from the stubs"
    args = defs[0].args
    positional = args.posonlyargs + args.args
    names = [a.arg for a in positional[1:]]  # without self
    # Defaults belong to the last parameters; compare them by value.
    defaults: list[str | None] = [None] * (len(positional) - len(args.defaults))
    namespace = vars(quillmar_core)
    defaults += [repr(eval(ast.unparse(d), dict(namespace))) for d in args.defaults]
    assert list(zip(names, defaults[1:])) == params


def runtime_properties() -> list[tuple[str, str, str]]:
    """(class, property, getter's return type as pybind11 names it)."""
    found = []
    for cls_name in CLASSES:
        for name, value in vars(getattr(quillmar_core, cls_name)).items():
            if isinstance(value, property) and name != "__doc__":
                doc = value.fget.__doc__ or ""
                returns = doc.split("\n")[0].rpartition(" -> ")[2]
                returns = returns.replace("Quillmar::", "").replace("quillmar_core.", "")
                found.append((cls_name, name, returns))
    return found


def stub_annotation(cls: ast.ClassDef, name: str) -> str:
    for node in cls.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id == name:
            text = ast.unparse(node.annotation)
            return re.sub(r"^ClassVar\[(.*)\]$", r"\1", text)
        if isinstance(node, ast.FunctionDef) and node.name == name and any(
                isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            assert node.returns is not None
            return ast.unparse(node.returns)
    raise AssertionError(f"{cls.name}.{name} is missing from the stubs")


@pytest.mark.parametrize("cls_name, prop, returns", runtime_properties(),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_stub_attribute_types_match_the_binding(cls_name: str, prop: str, returns: str) -> None:
    annotation = stub_annotation(stub_classes()[cls_name], prop)
    alternatives = [a.strip() for a in annotation.split(" | ")]
    # pybind11 names a dict without its parameters and a char pointer as str
    # (it may be None); the stubs are at least as precise.
    assert returns in alternatives or returns in {a.partition("[")[0] for a in alternatives}, annotation


# --- mypy --strict over the examples and the probes ---

def test_examples_pass_mypy_strict(tmp_path: Path) -> None:
    examples = sorted(str(p) for p in (ROOT / "examples").glob("*.py"))
    assert examples
    proc = run_mypy("mypy", "--strict", "--config-file", str(ROOT / "pyproject.toml"),
                    "--cache-dir", str(tmp_path / "cache"), *examples, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_the_installed_package_passes_mypy_strict(tmp_path: Path) -> None:
    # The package as installed (with the stub of its native module), not the source tree.
    proc = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "quillmar",
                    cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubs_accept_and_refuse_what_the_module_does(tmp_path: Path) -> None:
    expected = set()
    for number, line in enumerate(PROBES.read_text(encoding="utf-8").splitlines(), 1):
        marker = re.search(r"# E: ([\w-]+)$", line)
        if marker:
            expected.add((number, marker.group(1)))
    assert len(expected) >= 10
    proc = run_mypy("mypy", "--strict", "--python-version", "3.11", "--config-file",
                    str(ROOT / "pyproject.toml"), "--cache-dir", str(tmp_path / "cache"),
                    str(PROBES), cwd=tmp_path)
    got = {(int(m.group(1)), m.group(2)) for m in
           re.finditer(r"^.*usage\.py:(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.MULTILINE)}
    assert got == expected, proc.stdout
