"""Reading a study file without ever writing to it: the best parameters of a
study, and whether a fit is using the study right now.

Opening a file through optuna's storage creates its tables when they are
missing, so a foreign or empty file would be turned into a study file. Here the
file is opened through SQLite alone (never read with a plain open(), whose
close would drop this process's SQLite locks on it), on a connection that may
only read, and checked first. Where a directory may not be written and SQLite
cannot replay the file's write-ahead log in place, a private copy is read
(``wal_snapshot``), never the file without its log; nor is a file whose
writer was stopped in the middle of a change read without SQLite rolling the
change back (``interrupted_change``). A file that reads as empty or cut off
while a live process of this machine makes it in place (a file system
without hard links) is read again until it is whole, within the read's
budget, and never said to be cut off (``study_file_making``).

A read keeps one connection for all its queries, optuna's included: other
processes' connections make and remove the file's side files at any moment,
and a way of opening the file chosen for the first query did not hold for the
next (about one read in five failed beside an owner reading in a loop). A
read that raced them all the same is made again, within one time budget
(``read_attempts``); a file that is not there, that this process may not
read, or that another process holds locked for the whole budget is said at
once."""

from __future__ import annotations

import contextlib
import datetime
import json
import os
import sqlite3
from typing import NamedTuple

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._common.warnings_ignored import warnings_ignored
from tarnwick._study import storage_imports  # noqa: F401  (optuna's lazy imports, at once)
from tarnwick._study.file_errors import SQLITE_BUSY, StudyFileError, primary_code, raise_plain_error, sqlite_error_in
from tarnwick._study.heartbeat import HEARTBEAT_GRACE_PERIOD_SECONDS
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.interrupted_change import (
    InterruptedChange, hot_journal_beside, interrupted_change_error, needs_rollback,
)
from tarnwick._study.read_attempts import READ_BUDGET_SECONDS, within_the_budget
from tarnwick._study.sqlite_uri import uri_path
from tarnwick._study.study_file_making import live_makers, named_makers
from tarnwick._study.study_file_state import STUDY_TABLES, creation_cut_off, empty_version_table, tables_of
from tarnwick._study.wal_snapshot import SnapshotRaced, holds_a_log, snapshot_with_log

# A read in a directory it may not write meets other processes opening and
# closing the file: its -shm comes and goes, and SQLite answers a connection
# that met the change with one of these (SQLITE_READONLY, _CANTOPEN,
# _PROTOCOL). The read is then made again.
_SIDE_FILE_RACE_CODES = (8, 14, 15)
# What SQLite answers a read-only connection to a file in write-ahead-log
# mode where it has no -shm it may use and cannot make one (SQLITE_READONLY's
# _DIRECTORY or _CANTINIT, or SQLITE_CANTOPEN): the one case for reading the
# file's pages without SQLite's locks.
_LOG_UNUSABLE_CODES = (8, 14)


class _FileChangedUnderRead(Exception):
    """The file's pages changed while an immutable connection read them."""


class StudyFileMissing(StudyFileError, FileNotFoundError):
    """The study file is not there (another process may have erased it)."""


class _NotWhole(Exception):
    """The file read as empty or cut off (``what`` says which); ``makers``:
    the live makers of this machine found making it in place right after."""

    def __init__(self, what: str):
        super().__init__(what)
        self.what = what
        self.makers = []
        # Whether to read it again.
        self.again = False


def _opened_read_only(connections, database_path: str, lock_wait_seconds: float) -> sqlite3.Connection | None:
    connection = connections.connect("file:%s?mode=ro" % uri_path(database_path), uri=True, timeout=lock_wait_seconds)
    try:
        connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        return connection
    except sqlite3.OperationalError as error:
        connection.close()
        # A lock held elsewhere may guard pages being written, and a stopped
        # writer's change must be rolled back first: never read them immutably.
        if primary_code(error) in _LOG_UNUSABLE_CODES and not needs_rollback(error):
            return None
        raise


def _opened_immutable(connections, database_path: str) -> sqlite3.Connection:
    return connections.connect("file:%s?mode=ro&immutable=1" % uri_path(database_path), uri=True)


def _pages_state(database_path: str):
    status = os.stat(database_path)
    return status.st_ino, status.st_size, status.st_mtime_ns


def _directory_writable(database_path: str) -> bool:
    return os.access(os.path.dirname(database_path) or ".", os.W_OK)


def _may_not_write(database_path: str) -> bool:
    """Where SQLite reads the file on side files of other processes' making,
    which come and go with their connections."""
    return not (_directory_writable(database_path) and os.access(database_path, os.W_OK))


@contextlib.contextmanager
def _one_connection(database_path: str, lock_wait_seconds: float):
    """One connection that only reads the file, kept for the whole read: the
    way it was opened holds for every query of the read, and while it is open
    no other process can remove the file's side files under it.

    Where the directory is writable the file is opened for reading and writing
    with writes refused (query_only): a file in write-ahead-log mode needs its
    side files, and SQLite removes them itself when this is the last
    connection (and rolls back a stopped writer's change, where it may write
    the file). Where the directory is not writable it is opened read-only.
    Where SQLite cannot read it so (a file in write-ahead-log mode without its
    ``-shm``, which it cannot create there): with no log, or an empty one, the
    file is opened as immutable (its pages are all there is), and the read
    counts as raced when a checkpoint of another process changed the pages
    meanwhile; with a log, a private copy of both is read, so that the log's
    trials count (``wal_snapshot``). The connection waits for a lock held
    elsewhere at most ``lock_wait_seconds``. Whatever ends the read, its
    connections are closed as it ends (``OpenedConnections``)."""
    with OpenedConnections() as connections:
        with _connection_for_reading(connections, database_path, lock_wait_seconds) as connection:
            yield connection


@contextlib.contextmanager
def _connection_for_reading(connections, database_path: str, lock_wait_seconds: float):
    if _directory_writable(database_path):
        connection = connections.query_only(database_path, lock_wait_seconds)
    else:
        connection = _opened_read_only(connections, database_path, lock_wait_seconds)
    if connection is not None:
        with contextlib.closing(connection):
            yield connection
        return
    before = _pages_state(database_path)
    if hot_journal_beside(database_path):
        # SQLite refuses such a file first; one a writer left meanwhile is
        # refused all the same (a later change of the pages counts as a race).
        raise interrupted_change_error(database_path)
    if holds_a_log(database_path):
        with snapshot_with_log(database_path) as copy, \
                contextlib.closing(connections.query_only(copy, lock_wait_seconds)) as connection:
            yield connection
        return
    try:
        with contextlib.closing(_opened_immutable(connections, database_path)) as connection:
            yield connection
    except Exception as error:
        # Pages torn by a checkpoint read as damaged: not the file's fault.
        if _pages_state(database_path) != before:
            raise _FileChangedUnderRead() from error
        raise
    if _pages_state(database_path) != before:
        raise _FileChangedUnderRead()


def _missing(database_path: str) -> bool:
    try:
        os.stat(database_path)
        return False
    except FileNotFoundError:
        return True
    except OSError:
        return False  # there, but this process may not look: said as such


def _raced(error: BaseException, database_path: str) -> bool:
    """Whether the read failed only because another process opened, closed or
    checkpointed the file meanwhile, or held a lock on it for a moment, so
    that reading again may succeed."""
    if isinstance(error, (_FileChangedUnderRead, SnapshotRaced)):
        return True
    if isinstance(error, _NotWhole):
        return error.again
    if isinstance(error, InterruptedChange) or needs_rollback(error):
        return False  # only a process that may write rolls it back
    code = primary_code(error)
    if code == SQLITE_BUSY:
        return True  # a lock held for the whole budget ends the read all the same
    # Where this process may write, SQLite keeps the side files itself; a
    # file that is not there, or that this process may not read, stays so.
    return (code in _SIDE_FILE_RACE_CODES and _may_not_write(database_path)
            and os.access(database_path, os.R_OK))


def _reading(database_path: str, read):
    """``read(connection)`` on one read-only connection to the file, made again
    while it only raced other processes' connections, within the read's time
    budget; any other failure of SQLite's, or the last one, is said in words
    naming the file."""

    def attempt(lock_wait_seconds: float):
        with _one_connection(database_path, lock_wait_seconds) as connection:
            return read(connection)

    try:
        return within_the_budget(attempt, lambda error: _raced(error, database_path))
    except Exception as error:  # noqa: BLE001 - sorted out below
        _explain_read_failure(error, database_path)
        raise


def _explain_read_failure(error: BaseException, database_path: str) -> None:
    if isinstance(error, (StudyFileError, KeyError, ValueError)):
        return  # already said, naming the file
    if isinstance(error, _NotWhole):
        what = _BEING_MADE % (named_makers(error.makers), READ_BUDGET_SECONDS) if error.makers else error.what
        raise ValueError("The study file %s %s" % (database_path, what)) from None
    if needs_rollback(error):
        raise interrupted_change_error(database_path) from error
    if isinstance(error, sqlite3.DatabaseError):
        _fail_unless_a_database(database_path, error)
    cause = sqlite_error_in(error)
    if cause is not None and _missing(database_path):
        _fail(StudyFileMissing, database_path, "could not be read: there is no such file", error)
    if cause is not None and not os.access(database_path, os.R_OK):
        _fail(StudyFileError, database_path, "could not be read: this process may not read it (%s)" % cause, error)
    if primary_code(cause) == SQLITE_BUSY:
        # SQLite waited for the lock until the read's budget ran out.
        _fail(
            StudyFileError, database_path,
            "could not be read: another process holds it locked, and it stayed locked for the whole wait of "
            "%g seconds (a process writing to it, or a database browser or notebook with changes not yet "
            "committed or rolled back). Let that process finish, or commit or close its connection, then read "
            "it again; nothing was changed" % READ_BUDGET_SECONDS,
            error,
        )
    if isinstance(error, _FileChangedUnderRead) or (primary_code(cause) in _SIDE_FILE_RACE_CODES
                                                     and _may_not_write(database_path)):
        # Not the plain error's "could not be written": nothing was written.
        _fail(
            StudyFileError, database_path,
            "could not be read: this process may not write it or its directory %s, and other processes' "
            "connections kept changing it or its side files meanwhile (%s); read it again"
            % (os.path.dirname(database_path), cause or "its pages changed"),
            error,
        )
    if cause is not None:
        raise_plain_error(error, database_path)
        _fail(StudyFileError, database_path, "could not be read (%s)" % cause, error)


def _fail(error_class, database_path: str, what: str, cause: BaseException | None = None):
    error = error_class("The study file %s %s" % (database_path, what))
    if cause is None:
        raise error
    raise error from cause


def check_study_file(database_path: str, study_name: str) -> None:
    """Raise a clear error unless the file is an optuna study file that holds the
    study with at least one completed trial. Writes nothing."""
    _read_checked(database_path, study_name, lambda connection: None)


def _check_study_file(database_path: str, study_name: str, connection) -> None:
    try:
        tables = tables_of(connection)
    except sqlite3.DatabaseError as error:
        _fail_unless_a_database(database_path, error)
        raise
    _check_study_tables(connection, database_path, study_name, tables)


def _fail_unless_a_database(database_path: str, error: sqlite3.DatabaseError) -> None:
    if getattr(error, "sqlite_errorname", None) == "SQLITE_NOTADB":
        _fail(ValueError, database_path, "is not a study file (not an SQLite database)", error)


def _read_checked(database_path: str, study_name: str, read):
    """``read(connection)``, once the file is found a study file with a
    completed trial of the study."""
    if _missing(database_path):
        _fail(StudyFileMissing, database_path, "could not be read: there is no such file")
    if not os.path.isfile(database_path):
        _fail(ValueError, database_path, "is not a study file (not a regular file)")
    judged_alone = []

    def checked_read(connection):
        try:
            _check_not_empty(database_path)
            _check_study_file(database_path, study_name, connection)
        except _NotWhole as not_whole:
            # Looked for once the file was read so: a maker that ended
            # in between left it whole, and a second read finds it so.
            not_whole.makers = live_makers(database_path)
            not_whole.again = bool(not_whole.makers) or not judged_alone
            if not not_whole.makers:
                judged_alone.append(not_whole)
            raise
        return read(connection)

    return _reading(database_path, checked_read)


def _check_not_empty(database_path: str) -> None:
    try:
        empty = os.stat(database_path).st_size == 0
    except FileNotFoundError:
        _fail(StudyFileMissing, database_path, "could not be read: there is no such file")
    if empty:
        raise _NotWhole(_EMPTY)


# A file that a process killed while making it left (see ``study_file_state``).
_CREATION_CUT_OFF = (
    "holds no whole study: its creation was cut off (the process creating it was killed before it "
    "finished); a fit completes it, or erase_fit_memory() removes it"
)


# An empty file: a maker killed before its first write leaves one, and so do
# touch, a failed copy or a failed download.
_EMPTY = (
    "is empty: it holds no study (its creation may have been cut off, or it was made by touch, a failed copy "
    "or download); a fit completes it, or erase_fit_memory() removes it"
)


# A file a live maker makes in place, not whole when the read's wait ran out.
_BEING_MADE = (
    "is being made by a process of this machine that has not yet written the whole study (%s), and was not "
    "whole after a wait of %g seconds (a process stopped with Ctrl-Z or in a debugger waits until it goes on); "
    "read it again once that process's fit has begun"
)


def _check_study_tables(connection, database_path: str, study_name: str, tables) -> None:
    if creation_cut_off(connection, tables):
        raise _NotWhole(_CREATION_CUT_OFF)
    missing = [name for name in STUDY_TABLES if name not in tables]
    if missing:
        _fail(ValueError, database_path, "is not a study file (it has no table %s)" % missing[0])
    # Opening a file without its schema versions would write them in.
    empty = empty_version_table(connection)
    if empty is not None:
        _fail(ValueError, database_path, "is not a study file (its table %s is empty)" % empty)
    row = connection.execute("SELECT study_id FROM studies WHERE study_name = ?", (study_name,)).fetchone()
    if row is None:
        _fail(KeyError, database_path, "holds no study named %s" % study_name)
    completed = connection.execute(
        "SELECT count(*) FROM trials WHERE study_id = ? AND state = 'COMPLETE'", (row[0],)
    ).fetchone()[0]
    if completed == 0:
        _fail(ValueError, database_path, "holds no completed trial of the study %s" % study_name)


def read_best_params(database_path: str, study_name: str, required=()) -> dict:
    """The parameters of the study's best trial, read without writing to the
    file; each name in ``required`` must be among them."""
    params = _read_checked(database_path, study_name, lambda connection: _best_params(connection, study_name))
    check_best_params(params, required, study_name, database_path)
    return params


def _best_params(connection, study_name: str) -> dict:
    # optuna's storage runs its own queries as it is made: on the read's one
    # connection too, and inside the read, whose failures are said plainly.
    with warnings_ignored(ExperimentalWarning, module=r"optuna\."):
        storage = optuna.storages.RDBStorage(
            "sqlite://",
            engine_kwargs={"creator": lambda: connection, "poolclass": sqlalchemy.pool.StaticPool},
            skip_compatibility_check=True,
            skip_table_creation=True,
        )
    try:
        return optuna.load_study(study_name=study_name, storage=storage).best_trial.params
    finally:
        storage.remove_session()
        storage.engine.dispose()


def check_best_params(params: dict, required, study_name: str, database_path: str) -> None:
    """Refuse best parameters that lack one the caller needs (a trial told by
    hand, through optuna's command line, can hold any)."""
    for name in required:
        if name not in params:
            raise KeyError(
                "The best trial of study %s in file %s lacks the factor's parameter %s"
                % (study_name, database_path, name)
            )


class LiveTrials(NamedTuple):
    """The study's trials running with a recent heartbeat (or, not beating
    yet, started recently): the sign of a fit at work."""

    count: int
    # When the last of them stops counting, on the UTC clock (naive), and how
    # many seconds from now that is; None and 0 when unknown.
    lapse_utc: datetime.datetime | None = None
    seconds_left: float = 0.0


def live_trials(database_path: str, study_name: str, not_counting=()) -> LiveTrials:
    """The study's trials that a fit is at work on, by their heartbeats,
    those with an id in ``not_counting`` left out."""
    try:
        return _reading(database_path, lambda connection: _live_trials(connection, study_name, not_counting))
    except (sqlite3.Error, StudyFileError, ValueError):
        return LiveTrials(0)


def _live_trials(connection, study_name: str, not_counting=()) -> LiveTrials:
    tables = tables_of(connection)
    if not {"studies", "trials", "trial_heartbeats"} <= tables:
        return LiveTrials(0)
    # Heartbeats and start times are both kept on the UTC clock, as SQLite's
    # 'now' (to the millisecond, so a trial stops counting at its last beat
    # plus the grace period, not a second later).
    count, lapse, seconds_left = connection.execute(
        """
        SELECT count(*), strftime('%Y-%m-%d %H:%M:%f', max(beat), :grace),
               (julianday(max(beat), :grace) - julianday('now')) * 86400.0
        FROM (
            SELECT coalesce(h.heartbeat, t.datetime_start) AS beat
            FROM trials t JOIN studies s ON s.study_id = t.study_id
            LEFT JOIN trial_heartbeats h ON h.trial_id = t.trial_id
            WHERE s.study_name = :study AND t.state = 'RUNNING'
              AND t.trial_id NOT IN (SELECT value FROM json_each(:not_counting))
        )
        WHERE beat >= strftime('%Y-%m-%d %H:%M:%f', 'now', '-' || :grace)
        """,
        {"study": study_name, "grace": "%d seconds" % HEARTBEAT_GRACE_PERIOD_SECONDS,
         "not_counting": json.dumps(sorted(not_counting))},
    ).fetchone()
    if lapse is None:  # none, or a beat that is no time
        return LiveTrials(count)
    return LiveTrials(count, datetime.datetime.fromisoformat(lapse), seconds_left)


def read_study_user_attrs(database_path: str, study_name: str) -> dict:
    """The study's user attributes, read without writing to the file; empty
    when the file or the study has none."""
    query = """
        SELECT a.key, a.value_json FROM study_user_attributes a
        JOIN studies s ON s.study_id = a.study_id WHERE s.study_name = ?
    """
    try:
        rows = _reading(database_path, lambda connection: connection.execute(query, (study_name,)).fetchall())
    except (sqlite3.Error, StudyFileError, ValueError):
        return {}
    return {key: json.loads(value_json) for key, value_json in rows}
