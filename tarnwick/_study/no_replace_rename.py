"""A rename that never replaces a file already there: Linux's renameat2 with
RENAME_NOREPLACE, called through the C library's wrapper with ctypes.

Measured need: where a file system refuses hard links (vfat, exFAT, some
network shares), a new study file was made in place, and a reader beside it
was told it was cut off or empty hundreds of times a first fit. os.rename
and os.replace replace a file another process put there first; Python has
no rename that does not, and no maintained package offers one. Atomic: the
name shows no file or the whole one."""

from __future__ import annotations

import ctypes
import errno
import functools
import os
import sys

# The current directory as renameat2's directory descriptor, and its flag
# (both as Linux defines them).
_AT_FDCWD = -100
_RENAME_NOREPLACE = 1


@functools.cache
def _renameat2():
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):  # a C library older than glibc 2.28
        return None
    function.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
    function.restype = ctypes.c_int
    return function


def rename_no_replace(source: str, target: str) -> None:
    """Rename ``source`` to ``target`` unless ``target`` is there
    (FileExistsError then). Where the system or the file system has no such
    rename: OSError with ENOSYS, EINVAL, EOPNOTSUPP or EPERM."""
    renameat2 = _renameat2()
    if renameat2 is None:
        raise OSError(errno.ENOSYS, "no rename that never replaces on this system", source, None, target)
    if renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), _RENAME_NOREPLACE) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), source, None, target)
