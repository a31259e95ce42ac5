"""A private copy of a study file and its write-ahead log, for reading where
SQLite cannot replay the log in place.

Measured need: a file in write-ahead-log mode whose log still holds trials (a
process holding a connection was killed before any checkpoint), copied with
its ``-wal`` but without its ``-shm`` into a directory the reader may not
write. SQLite opens such a file read-only only with a shared-memory index
beside it, which it cannot create there; opened ``immutable=1`` it ignores the
log, and the reader took the best trial of 3 of 33 trials. SQLite replays the
log of a copy in a directory it may write, so the copy is read instead.

Why copying is safe here, and only here (``snapshot_with_log`` refuses
anything else):

- No ``-shm`` lies beside the file, and the directory cannot be written, so
  none can be made: no connection shares the file in write-ahead-log mode,
  and nothing is changing what is copied. (The one kind of connection that
  needs no index, in exclusive locking mode, is also the one no other can
  join.) The file and its log are compared before and after the copy all the
  same (inode, size, time of last write), and a copy made while either changed is
  refused; so is a file with a ``-shm`` beside it, which SQLite alone reads.
- The database file is read through SQLite only: an ``immutable=1``
  connection copies its pages with SQLite's backup API. That connection takes
  no locks, and SQLite defers closing its descriptor while another connection
  of this process holds locks on the file, so no lock of this process is
  dropped (measured: after an immutable connection closed, another process
  still found the file held by this one; after a plain open() and close, it
  did not). Only the log is copied as bytes: SQLite locks the file or its
  ``-shm``, never the ``-wal``.
- The copy keeps the file's pages byte for byte (the backup API changes only
  the schema's change counter on the first page), so the log's frames,
  checked by their own checksums and salts, replay onto it as onto the
  original.

The copy lies in a fresh folder of the temporary directory, removed when the
read ends, even when Ctrl-C lands while it is made or removed. Hand-written
for that: ``tempfile.TemporaryDirectory`` makes its folder before it can
remove it, and an interrupt can cut its removal short; Ctrl-C during reads of
a private copy left an empty folder behind 6 times in 25. Here the folder's
name is chosen before it is made, so that the ``finally`` that removes it
covers every moment it exists, and a removal cut short is finished; what an
interrupt still leaves is removed when the interpreter exits."""

from __future__ import annotations

import atexit
import contextlib
import os
import secrets
import shutil
import sqlite3
import tempfile

from tarnwick._study.file_errors import StudyFileError
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.sqlite_uri import uri_path

# Errors of writing the copy, not of reading the file.
_COPY_NOT_WRITTEN = ("SQLITE_FULL", "SQLITE_READONLY", "SQLITE_CANTOPEN")
_FOLDER_PREFIX = "tarnwick-study-"
# Names tried for the folder before giving up; one clash is already unlikely.
_FOLDER_NAME_ATTEMPTS = 100


# The folders of copies being read. An interrupt can land where no finally
# runs before the interpreter exits (between a context manager's steps, or
# while a suspended reader is closed at exit); those are removed at exit.
_folders_in_use = set()


def _remove_folders_left() -> None:
    for directory in list(_folders_in_use):
        _remove_folder(directory)


atexit.register(_remove_folders_left)
# A forked child's exit must not remove the folders its parent is reading.
os.register_at_fork(after_in_child=_folders_in_use.clear)


class SnapshotRaced(StudyFileError):
    """The file or its log changed, or an index appeared, while the copy was
    made: another process opened the file meanwhile; reading again may
    succeed."""


def log_path(database_path: str) -> str:
    return database_path + "-wal"


def holds_a_log(database_path: str) -> bool:
    """True when a non-empty write-ahead log lies beside the file."""
    try:
        return os.stat(log_path(database_path)).st_size > 0
    except OSError:
        return False


def _refuse(database_path: str, why: str, cause: BaseException | None = None, error_class=StudyFileError):
    error = error_class("The study file %s could not be read with its write-ahead log %s: %s" % (
        database_path, log_path(database_path), why,
    ))
    if cause is None:
        raise error
    raise error from cause


def _state(database_path: str):
    """What would show a change of the file or its log, and whether an index
    lies beside them."""
    state = []
    for path in (database_path, log_path(database_path)):
        status = os.stat(path)
        state.append((status.st_ino, status.st_size, status.st_mtime_ns))
    return state, os.path.exists(database_path + "-shm")


@contextlib.contextmanager
def snapshot_with_log(database_path: str):
    """The path of a private copy of the file with its log replayed in, for
    reading; removed when the block ends."""
    try:
        before, indexed = _state(database_path)
    except OSError as error:
        _refuse(database_path, "it could not be examined (%s)" % error, error, _gone_is_raced(error))
    if indexed:
        # A connection may be writing it: only SQLite may read it then.
        _refuse(
            database_path,
            "its shared-memory index %s-shm cannot be read here; read it where its directory may be written"
            % database_path,
            error_class=SnapshotRaced,
        )
    directory = None
    try:
        parent = _temporary_parent(database_path)
        for _ in range(_FOLDER_NAME_ATTEMPTS):
            # Named before it exists: from its making on, the finally removes it.
            directory = os.path.join(parent, _FOLDER_PREFIX + secrets.token_hex(8))
            _folders_in_use.add(directory)
            try:
                os.mkdir(directory, 0o700)
                break
            except FileExistsError:
                _folders_in_use.discard(directory)
                directory = None  # another's: never removed here
            except OSError as error:
                _folders_in_use.discard(directory)
                directory = None
                _refuse(database_path, "its private copy could not be made in the temporary folder %s (%s); "
                        "set TMPDIR to a folder this process may write" % (parent, error), error)
        else:
            _refuse(database_path, "no free name for its private copy in the temporary folder %s" % parent)
        copy = os.path.join(directory, "study.db")
        with OpenedConnections() as connections:
            source = connections.connect("file:%s?mode=ro&immutable=1" % uri_path(database_path), uri=True)
            target = connections.connect(copy)
            try:
                source.backup(target)
            except sqlite3.OperationalError as error:
                if getattr(error, "sqlite_errorname", "") in _COPY_NOT_WRITTEN:
                    _refuse(database_path, "its copy in %s could not be written (%s)" % (directory, error), error)
                raise  # the file's own fault, said by the caller
        try:
            shutil.copyfile(log_path(database_path), log_path(copy))
            after = _state(database_path)
        except OSError as error:
            _refuse(database_path, "the log could not be copied (%s)" % error, error, _gone_is_raced(error))
        if after != (before, False):
            _refuse(database_path, "the file changed while it was read; read it again", error_class=SnapshotRaced)
        yield copy
    finally:
        try:
            _remove_folder(directory)
        except KeyboardInterrupt:
            # Ctrl-C cut the removal short: finish it before passing it on.
            _remove_folder(directory)
            raise


def _gone_is_raced(error: OSError):
    # The last connection of another process removes the log as it closes.
    return SnapshotRaced if isinstance(error, FileNotFoundError) else StudyFileError


def _temporary_parent(database_path: str) -> str:
    try:
        return tempfile.gettempdir()
    except OSError as error:  # no usable temporary directory at all
        _refuse(database_path, "its private copy could not be made: %s; "
                "set TMPDIR to a folder this process may write" % error, error)


def _remove_folder(directory: str | None) -> None:
    if directory is not None:
        shutil.rmtree(directory, ignore_errors=True)
        _folders_in_use.discard(directory)
