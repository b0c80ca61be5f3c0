"""The ``quillmar`` command line (see :mod:`quillmar.cli._main`)."""

from __future__ import annotations

from ._main import main

__all__ = ["main"]
