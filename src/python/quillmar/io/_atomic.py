"""Writing a file so that its name never holds a partial file."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
import zlib
from typing import Any, Iterator, Optional

import numpy.typing as npt

from . import _calls as calls

__all__ = ["AtomicOutput", "fsync_directory"]


class AtomicOutput:
    """A file written under a temporary name in the output's folder and moved
    into place with ``os.replace`` only when the ``with`` block ends cleanly;
    on any exception, including an interrupt, the temporary file is removed.
    An ``OSError`` names the output, not the temporary file.

    As ``open(path, "wb")`` would: an output that is a symbolic link is
    written through it (the link's target is replaced, in the target's
    folder), and an output that exists keeps its permission bits and, where
    the system allows it, its owner and group; a new one gets ``0o666``
    less the umask. ``size``, the bytes that will be written when known, is
    checked against the free space of the output's file system before
    anything is written. ``temporary`` names the temporary file (in the
    output's folder) where its owner needs to recognise it, as a collection
    does its unfinished segments; by default the name is a fresh one.
    """

    def __init__(self, path: str, size: Optional[int] = None, temporary: Optional[str] = None) -> None:
        self.path = path
        self.size = size
        self._temporary = temporary
        self.written = 0
        self.crc32 = 0  # of the bytes written so far (zlib's CRC-32)
        self._fd = -1
        self._temp = ""
        self._target = path

    def __enter__(self) -> AtomicOutput:
        with self._naming_the_output():
            try:
                existing: Optional[os.stat_result] = os.stat(self.path)  # through links
            except FileNotFoundError:  # a new file, or a link to one
                existing = None
            if existing is not None and stat.S_ISDIR(existing.st_mode):
                raise IsADirectoryError(21, "is a folder", self.path)
            if existing is not None and not stat.S_ISREG(existing.st_mode):
                # A device or FIFO (say, a link to /dev/null) is never replaced by a file.
                raise OSError(errno.ENODEV, "not a regular file", self.path)
            # The file a link points to is the one replaced, as open() writes it.
            self._target = os.path.realpath(self.path)
            folder = os.path.dirname(self._target)
            if self.size is not None:
                self._check_free_space(folder)
            if self._temporary is None:
                self._fd, self._temp = tempfile.mkstemp(
                    dir=folder, prefix=f".{os.path.basename(self._target)}.", suffix=".tmp"
                )
            else:
                self._temp = os.path.join(folder, self._temporary)
                flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
                self._fd = calls.open(self._temp, flags, 0o600)
        try:
            if existing is not None:
                _take_owner_and_mode(self._fd, existing)
            else:  # mkstemp makes the file private (0600); give it what open() would
                umask = os.umask(0)
                os.umask(umask)
                calls.fchmod(self._fd, 0o666 & ~umask)
        except BaseException:
            self._discard()
            raise
        return self

    def _check_free_space(self, folder: str) -> None:
        try:
            fs = os.statvfs(folder)
        except OSError:  # a file system that does not say: the writes will tell
            return
        free = fs.f_bavail * fs.f_frsize
        if self.size is not None and self.size > free:
            raise OSError(
                errno.ENOSPC,
                f"the output takes {self.size} bytes, but its file system has {free} bytes free",
                self.path,
            )

    def write(self, block: npt.NDArray[Any]) -> None:
        """Appends the bytes of ``block`` (a C-contiguous array)."""
        view = block.data.cast("B")
        self.crc32 = zlib.crc32(view, self.crc32)
        with self._naming_the_output():
            while view:
                n = calls.write(self._fd, view)
                view = view[n:]
                self.written += n

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is not None:
            self._discard()
            return
        try:
            with self._naming_the_output():
                calls.fsync(self._fd)  # the data is on disk before the name points at it
                fd, self._fd = self._fd, -1
                os.close(fd)
                calls.replace(self._temp, self._target)
        except BaseException:
            self._discard()
            raise

    @contextlib.contextmanager
    def _naming_the_output(self) -> Iterator[None]:
        """Makes an OSError name the output rather than the temporary file."""
        try:
            yield
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None

    def _discard(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        try:
            os.unlink(self._temp)
        except FileNotFoundError:
            pass


def _take_owner_and_mode(fd: int, previous: os.stat_result) -> None:
    """Gives the new file behind ``fd`` the owner, group and permission bits
    of the file it replaces: the owner and group as far as the system lets
    this process set them (root: both; others: a group they belong to), then
    the bits (after the owner, since a change of owner clears set-user-ID)."""
    for uid, gid in ((previous.st_uid, previous.st_gid), (-1, previous.st_gid)):
        try:
            os.fchown(fd, uid, gid)
            break
        except PermissionError:
            continue
    os.fchmod(fd, stat.S_IMODE(previous.st_mode))


def fsync_directory(path: str) -> None:
    """Flushes a directory's entries (a rename or a removal in it) to disk."""
    fd = calls.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        calls.fsync(fd)
    finally:
        os.close(fd)
