"""What went wrong with a study file, said in plain words that name the file.

SQLite's own errors name neither the file nor, through optuna, the cause: a full
disk reaches the user as optuna's "An exception is raised during the commit ...
e.g. exceeding max length", a damaged file as a bare "database disk image is
malformed". The SQLite error stays chained below the plain one."""

from __future__ import annotations

import os
import pwd
import sqlite3

# SQLite's primary result codes (the low byte of an extended code).
SQLITE_BUSY = 5
_SQLITE_CORRUPT = 11
_SQLITE_FULL = 13
_SQLITE_CANTOPEN = 14
_SQLITE_NOTADB = 26
_SQLITE_READONLY = 8
_SQLITE_IOERR = 10


class StudyFileError(Exception):
    """A study file could not be read or written, for the reason it gives."""


def sqlite_error_in(error: BaseException) -> sqlite3.Error | None:
    """The SQLite error at the root of ``error`` (through SQLAlchemy's and
    optuna's wrappers), if there is one."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, sqlite3.Error):
            return error
        error = getattr(error, "orig", None) or error.__cause__ or error.__context__
    return None


def primary_code(error: BaseException | None) -> int | None:
    """SQLite's primary result code of the error at the root of ``error``;
    None when there is none."""
    code = getattr(sqlite_error_in(error), "sqlite_errorcode", None)
    return None if code is None else code & 0xFF


def _no_space_left(directory: str) -> bool:
    try:
        return os.statvfs(directory).f_bavail == 0
    except OSError:
        return False


def _directory_read_only(directory: str) -> bool:
    return not os.access(directory, os.W_OK)


def user_name(uid: int) -> str:
    """The user's name, or the uid of one the system has no name for."""
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _side_files_of_others(database_path: str) -> str | None:
    """Why a writable file could not be written when its side files are not:
    in a shared directory another user's connection made them, and they stay
    that user's."""
    if not os.access(database_path, os.W_OK):
        return None
    locked_out = {}
    for suffix in ("-wal", "-shm"):
        side_file = database_path + suffix
        try:
            owner = os.stat(side_file).st_uid
        except OSError:
            continue
        if not os.access(side_file, os.W_OK):
            locked_out[side_file] = user_name(owner)
    if not locked_out:
        return None
    owners = sorted(set(locked_out.values()))
    return (
        "could not be written: its side files %s belong to %s and this process may not write them (another "
        "user's connection made them, as a read from a shared directory does); once no process has the study "
        "open, ask %s or an administrator to remove them, then run again"
        % (" and ".join(locked_out), "user " + " and user ".join(owners), " or ".join(owners))
    )


def plain_error(error: BaseException, database_path: str) -> StudyFileError | None:
    """The plain error for a failed read or write of the study file, or None
    when the cause is not one of the file (a lock timeout, a bad value)."""
    cause = sqlite_error_in(error)
    primary = primary_code(cause)
    if primary is None:
        return None
    directory = os.path.dirname(database_path) or "."
    if primary == _SQLITE_FULL or (primary == _SQLITE_IOERR and _no_space_left(directory)):
        what = "could not be written: the disk is full"
    elif primary in (_SQLITE_READONLY, _SQLITE_CANTOPEN) and _directory_read_only(directory):
        # Beside the file SQLite keeps a journal and a shared-memory index.
        what = "could not be written: the directory %s is read-only" % directory
    elif primary == _SQLITE_READONLY and (others := _side_files_of_others(database_path)):
        what = others
    elif primary == _SQLITE_READONLY:
        what = "could not be written: the file is read-only"
    elif primary == _SQLITE_CORRUPT:
        what = "is damaged (%s); it cannot be read, restore it from a copy or erase it" % cause
    elif primary == _SQLITE_NOTADB:
        what = "is not an SQLite database, or is damaged beyond reading (%s)" % cause
    elif primary == _SQLITE_IOERR:
        what = "could not be read or written: the disk reported an error (%s)" % cause
    else:
        return None
    return StudyFileError("The study file %s %s" % (database_path, what))


def raise_plain_error(error: BaseException, database_path: str) -> None:
    """Raise the plain error for ``error`` (chained to it), if it has one."""
    plain = plain_error(error, database_path)
    if plain is not None:
        raise plain from error


# Set by a study file's storage on the SQLite errors of its own connections:
# the file's path.
_RAISED_ON_STUDY_FILE = "tarnwick_study_file"


def mark_study_file_error(error: BaseException, database_path: str) -> None:
    """Note on the SQLite error at the root of ``error`` that a connection of
    the study file ``database_path`` raised it."""
    cause = sqlite_error_in(error)
    if cause is not None:
        setattr(cause, _RAISED_ON_STUDY_FILE, database_path)


def is_lock_timeout(error: BaseException, database_path: str) -> bool:
    """Whether SQLite gave up waiting for a lock on the study file
    ``database_path`` that another connection held (SQLITE_BUSY, through
    optuna's "An exception is raised during the commit ... exceeding max
    length" or any other wrapper). Only an error that the file's storage
    marked as its own counts: a trial's callback may meet a lock on a database
    of its own, or on the classifier's study file, and that is an error of the
    trial like any other."""
    cause = sqlite_error_in(error)
    return primary_code(cause) == SQLITE_BUSY and getattr(cause, _RAISED_ON_STUDY_FILE, None) == database_path


def lock_timeout_error(database_path: str, timeout_seconds: float) -> StudyFileError:
    """The plain error for a write that waited out the lock timeout."""
    return StudyFileError(
        "The study file %s was locked by another process for the whole lock timeout of %g seconds, so this "
        "fit could not write to it: a process holds a write transaction open on it (a fit stopped or paused "
        "in a write, or a database browser or notebook with changes not yet committed or rolled back). "
        "Let that process go on, or commit or close its connection, then fit again; the trials already "
        "in the file are kept" % (database_path, timeout_seconds)
    )
