"""A new study file is made aside, in its folder, and put in place whole.

Measured need: made in place, a study file was seen half-made by every
other process and thread reading it meanwhile (its tables are committed one
by one; 151 to 1,289 reads a round were told it had been cut off), and an
erase in between removed it under its maker (then "disk I/O error"). Now
its tables, version stamps and study are written to a file that nobody else
knows, which is then linked under the study file's name: a link never
replaces a file another process put there first (that one wins and is
opened instead).

Each aside file has a maker's lock file beside it (``<aside>.maker``) whose
flock the maker holds until it has its own connections open on the study
file: an erase meanwhile sees the study file being put in place
(``being_put_in_place``), and what a killed maker left is known by its free
lock and removed by the next fit or erase in the folder
(``remove_left_aside_files``). The lock is on a file of its own: closing any
descriptor of the study file would drop this process's SQLite locks on it.

Where the file system has no hard links, the file is made in place, as
before, with Ctrl-C held over its making."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import secrets

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._study.file_errors import StudyFileError
from tarnwick._study.storage import SQLITE_SIDE_FILE_SUFFIXES

ASIDE_PREFIX = ".tarnwick-new-study-"
_MAKER_SUFFIX = ".maker"
# Errors of a file system that cannot link: the file is made in place.
_NO_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EXDEV, errno.EMLINK}


@contextlib.contextmanager
def new_study_file_put_in_place(database_path: str, make_study) -> None:
    """Puts a new study file at ``database_path`` when none is there, made
    aside by ``make_study(aside_path)`` (which must close every connection
    it opens), and keeps it marked as being put in place for the block, in
    which the caller opens its own connections on it. A file already there
    (whole, or cut off by an older version's killed maker) is left to the
    caller."""
    directory = os.path.dirname(database_path)
    remove_left_aside_files(directory)
    if os.path.lexists(database_path):
        yield
        return
    try:
        with ctrl_c_held():
            maker = _Maker.start(directory)
    except OSError:
        # A folder this process may not write, a full disk: making the file
        # in place fails the same way, with the error that names it.
        yield
        return
    try:
        with ctrl_c_held():
            try:
                make_study(maker.aside)
            except StudyFileError as error:
                # Said of the study file: the aside name means nothing to a user.
                raise type(error)(str(error).replace(maker.aside, database_path)) from error
            # A log left beside it was not checkpointed into the file: linked,
            # its content would be lost. The caller then makes it in place.
            if not _log_left_beside(maker.aside):
                _link_unless_there(maker.aside, database_path)
        yield
    finally:
        with ctrl_c_held():
            maker.end()


def _link_unless_there(aside: str, database_path: str) -> None:
    try:
        os.link(aside, database_path)
    except FileExistsError:
        pass  # another process's came first: the caller opens it
    except OSError as error:
        if error.errno not in _NO_LINKS:
            raise


def _log_left_beside(path: str) -> bool:
    try:
        return os.path.getsize(path + "-wal") > 0
    except OSError:
        return False


class _Maker:
    """An aside file and the flock on its maker's lock file."""

    def __init__(self, aside: str, lock_descriptor: int):
        self.aside = aside
        self._lock_descriptor = lock_descriptor

    @classmethod
    def start(cls, directory: str) -> _Maker:
        while True:
            aside = os.path.join(directory, ASIDE_PREFIX + secrets.token_hex(8))
            descriptor = os.open(aside + _MAKER_SUFFIX, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
                # A cleaner may have taken it for a dead maker's between the
                # two: then it is no longer linked, and another name is taken.
                if _same_file(descriptor, aside + _MAKER_SUFFIX):
                    return cls(aside, descriptor)
            except BaseException:
                os.close(descriptor)
                raise
            os.close(descriptor)

    def end(self) -> None:
        try:
            _remove_aside(self.aside)
        finally:
            os.close(self._lock_descriptor)


def _same_file(descriptor: int, path: str) -> bool:
    try:
        status = os.stat(path)
    except OSError:
        return False
    mine = os.fstat(descriptor)
    return (status.st_dev, status.st_ino) == (mine.st_dev, mine.st_ino)


def _remove_aside(aside: str) -> None:
    # The lock file last: while it is there, its flock says whose the rest is.
    for path in (aside, *(aside + suffix for suffix in SQLITE_SIDE_FILE_SUFFIXES), aside + _MAKER_SUFFIX):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def _aside_names(directory: str) -> set:
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return set()
    asides = set()
    for name in names:
        if not name.startswith(ASIDE_PREFIX):
            continue
        for suffix in (_MAKER_SUFFIX, *SQLITE_SIDE_FILE_SUFFIXES):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
                break
        asides.add(os.path.join(directory, name))
    return asides


@contextlib.contextmanager
def _maker_lock_if_free(aside: str):
    """The maker's lock of the aside file when no live maker holds it (True,
    held for the block), else False."""
    try:
        descriptor = os.open(aside + _MAKER_SUFFIX, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        yield True  # a maker makes its lock first: this one's is gone
        return
    except OSError:
        yield False
        return
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            yield False
            return
        yield _same_file(descriptor, aside + _MAKER_SUFFIX)
    finally:
        os.close(descriptor)


def remove_left_aside_files(directory: str) -> None:
    """Remove what killed makers left aside in the folder; a live maker's
    files stay. Files this user may not remove stay too."""
    for aside in _aside_names(directory):
        with ctrl_c_held(), _maker_lock_if_free(aside) as free:
            if free:
                with contextlib.suppress(OSError):
                    _remove_aside(aside)


def being_put_in_place(database_path: str) -> bool:
    """Whether a live maker is putting its aside file in place as the study
    file ``database_path`` (its own connections on it are not open yet)."""
    try:
        target = os.stat(database_path)
    except OSError:
        return False
    for aside in _aside_names(os.path.dirname(database_path)):
        try:
            status = os.stat(aside)
        except OSError:
            continue
        if (status.st_dev, status.st_ino) != (target.st_dev, target.st_ino):
            continue
        with _maker_lock_if_free(aside) as free:
            if not free:
                return True
    return False
