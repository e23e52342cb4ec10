"""Output files that appear only when complete and never take the place of
something else.

A file is written under a hidden temporary name beside its final name,
created exclusively (an existing file of that name is never touched) and short
enough for any file system's name limit, then renamed into place. Only a
regular file (or a new name) is ever replaced: a FIFO, a device such as
/dev/null, a directory or a socket under the final name is refused, and a
symbolic link to a regular file is written through."""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Iterator

#: Bytes of the final name kept in the temporary one: with the dot, the random
#: part and the suffixes it stays well under NAME_MAX (255).
_NAME_BYTES_KEPT = 160

_KINDS = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISSOCK, "a socket"),
)


def writable_target(path: str) -> str:
    """The file to replace for `path`: `path` itself, or the regular file a symbolic
    link points to. Raises OSError naming the path when something else is there."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            raise OSError(f"cannot write {path}: it is a symbolic link to nothing") from None
        return path
    except OSError as e:
        raise OSError(f"cannot write {path}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        kind = next((name for test, name in _KINDS if test(st.st_mode)), "not a regular file")
        raise OSError(f"cannot write {path}: it is {kind}; give a regular file or a new name")
    return os.path.realpath(path) if os.path.islink(path) else path


def reserve_partial(path: str) -> str:
    """Creates the hidden temporary file beside `path` (which keeps its suffix) and
    returns its name."""
    directory, name = os.path.split(path)
    stem = os.fsencode(name)[:_NAME_BYTES_KEPT].decode(errors="ignore")
    suffix = ".part" + os.path.splitext(name)[1][:16]
    try:
        fd, partial = tempfile.mkstemp(prefix=f".{stem}.", suffix=suffix, dir=directory or ".")
    except OSError as e:
        raise OSError(f"cannot write {path}: {e.strerror}") from None
    try:
        # mkstemp makes the file 0600; the finished file gets the mode a plain
        # open() would give it, so that it is as readable as the user's other files.
        os.fchmod(fd, _mode_for(path))
    finally:
        os.close(fd)
    return partial


def _mode_for(path: str) -> int:
    """The permissions of what `path` replaces, or those of a new file under the umask."""
    with contextlib.suppress(OSError):
        return stat.S_IMODE(os.stat(path).st_mode)
    return 0o666 & ~_umask()


def _umask() -> int:
    # Reading the umask by setting it would race with other threads creating files.
    with contextlib.suppress(OSError, ValueError, StopIteration), open("/proc/self/status", encoding="ascii") as status:
        return int(next(line for line in status if line.startswith("Umask:")).split()[1], 8)
    return 0o022


def discard_partial(partial: str) -> None:
    with contextlib.suppress(OSError):
        if stat.S_ISREG(os.lstat(partial).st_mode):
            os.unlink(partial)


def commit_partial(partial: str, path: str) -> None:
    """Renames the complete file into place, checking again what is there now."""
    os.replace(partial, writable_target(path))


@contextlib.contextmanager
def written_atomically(path: str) -> Iterator[str]:
    """The temporary name to write `path` under: renamed into place when the block
    ends normally, removed when it raises (Ctrl+C included)."""
    target = writable_target(path)
    partial = reserve_partial(target)
    try:
        yield partial
        commit_partial(partial, target)
    except BaseException:
        discard_partial(partial)
        raise
