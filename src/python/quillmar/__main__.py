"""``python -m quillmar``: the command line of ``quillmar.cli``."""

from quillmar.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
