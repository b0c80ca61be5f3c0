"""``python -m quillmar`` and the ``quillmar`` command: the command line of
``quillmar.cli``.

Its imports (NumPy, tqdm, the native modules) are most of the start-up. A
Ctrl-C that lands inside one of them can leave a half-imported module, or
surface as an ImportError raised by the module's own initialisation, so
during the imports SIGINT is only noted; once they are done, a noted Ctrl-C
ends the command with status 130, as at any later moment.
"""

import signal
import sys


def main() -> int:
    """Imports and runs the command line; returns its exit status."""
    interrupted = []
    # Only Python's own Ctrl-C handling is deferred (an ignored SIGINT stays
    # ignored), and only on the main thread, where handlers can be set.
    defer = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    if defer:
        try:
            signal.signal(signal.SIGINT, lambda signum, frame: interrupted.append(signum))
        except ValueError:  # not the main thread
            defer = False
    try:
        from quillmar.cli import main as run
    finally:
        if defer:
            signal.signal(signal.SIGINT, signal.default_int_handler)
    if interrupted:
        print("quillmar: interrupted", file=sys.stderr)
        return 130
    return run()


if __name__ == "__main__":
    raise SystemExit(main())
