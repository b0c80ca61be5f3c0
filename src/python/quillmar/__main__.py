"""``python -m quillmar`` and the ``quillmar`` command: the command line of
``quillmar.cli``, imported here so that Ctrl-C during its start-up (NumPy's
import, mostly) ends it as quietly as Ctrl-C at any later moment."""

import sys


def main() -> int:
    """Imports and runs the command line; returns its exit status."""
    try:
        from quillmar.cli import main as run
    except KeyboardInterrupt:
        print("quillmar: interrupted", file=sys.stderr)
        return 130
    return run()


if __name__ == "__main__":
    raise SystemExit(main())
