"""Reading a study file without ever writing to it: the best parameters of a
study, and whether a fit is using the study right now.

Opening a file through optuna's storage creates its tables when they are
missing, so a foreign or empty file would be turned into a study file. Here the
file is opened through SQLite alone (never read with a plain open(), whose
close would drop this process's SQLite locks on it), on a connection that may
only read, and checked first. Where a directory may not be written and SQLite
cannot replay the file's write-ahead log in place, a private copy is read
(``wal_snapshot``), never the file without its log."""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import warnings

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._study.file_errors import StudyFileError, raise_plain_error
from tarnwick._study.storage import HEARTBEAT_GRACE_PERIOD_SECONDS, _uri_path
from tarnwick._study.wal_snapshot import holds_a_log, snapshot_with_log

# What every optuna study file holds, whatever its schema version.
_VERSION_TABLES = ("version_info", "alembic_version")
_STUDY_TABLES = ("studies", "trials", "trial_params", "trial_values") + _VERSION_TABLES


def _query_only_connection(database_path: str) -> sqlite3.Connection:
    connection = sqlite3.connect("file:%s?mode=rw" % _uri_path(database_path), uri=True)
    connection.execute("PRAGMA query_only=1")
    return connection


def _opened_read_only(database_path: str) -> sqlite3.Connection | None:
    connection = sqlite3.connect("file:%s?mode=ro" % _uri_path(database_path), uri=True)
    try:
        connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        return connection
    except sqlite3.OperationalError:
        connection.close()
        return None


@contextlib.contextmanager
def _read_only_connections(database_path: str):
    """A function that opens connections that only read the file, for the
    length of the block.

    Where the directory is writable the file is opened for reading and writing
    with writes refused (query_only): a file in write-ahead-log mode needs its
    side files, and SQLite removes them itself when this is the last
    connection. Where the directory is not writable it is opened read-only.
    Where SQLite cannot read it so (a file in write-ahead-log mode without its
    ``-shm``, which it cannot create there): with no log, or an empty one, the
    file is opened as immutable (its pages are all there is); with a log, a
    private copy of both is read, so that the log's trials count
    (``wal_snapshot``)."""
    if os.access(os.path.dirname(database_path) or ".", os.W_OK):
        yield lambda: _query_only_connection(database_path)
        return
    connection = _opened_read_only(database_path)
    if connection is not None:
        connection.close()
        yield lambda: sqlite3.connect("file:%s?mode=ro" % _uri_path(database_path), uri=True)
    elif not holds_a_log(database_path):
        yield lambda: _opened_immutable(database_path)
    else:
        with snapshot_with_log(database_path) as copy:
            yield lambda: _query_only_connection(copy)


def _opened_immutable(database_path: str) -> sqlite3.Connection:
    return sqlite3.connect("file:%s?mode=ro&immutable=1" % _uri_path(database_path), uri=True)


def _fail(error_class, database_path: str, what: str, cause: BaseException | None = None):
    error = error_class("The study file %s %s" % (database_path, what))
    if cause is None:
        raise error
    raise error from cause


def check_study_file(database_path: str, study_name: str) -> None:
    """Raise a clear error unless the file is an optuna study file that holds the
    study with at least one completed trial. Writes nothing."""
    with _checked_file(database_path, study_name):
        pass


def _check_study_file(database_path: str, study_name: str, connect) -> None:
    try:
        connection = connect()
    except sqlite3.Error as error:
        raise_plain_error(error, database_path)
        raise
    try:
        try:
            tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        except sqlite3.DatabaseError as error:
            _fail_unless_a_database(database_path, error)
            raise
        _check_study_tables(connection, database_path, study_name, tables)
    except sqlite3.Error as error:
        raise_plain_error(error, database_path)
        raise
    finally:
        connection.close()


def _fail_unless_a_database(database_path: str, error: sqlite3.DatabaseError) -> None:
    if getattr(error, "sqlite_errorname", None) == "SQLITE_NOTADB":
        _fail(ValueError, database_path, "is not a study file (not an SQLite database)", error)


@contextlib.contextmanager
def _checked_file(database_path: str, study_name: str):
    """Connections that only read the file, once it is found a study file
    with a completed trial of the study."""
    if not os.path.isfile(database_path):
        _fail(ValueError, database_path, "is not a study file (not a regular file)")
    if os.stat(database_path).st_size == 0:
        _fail(ValueError, database_path, "is not a study file (not an SQLite database)")
    with contextlib.ExitStack() as stack:
        try:
            connect = stack.enter_context(_read_only_connections(database_path))
        except sqlite3.DatabaseError as error:
            # Where the directory may not be written, the file is first read
            # on the way to a connection.
            _fail_unless_a_database(database_path, error)
            raise_plain_error(error, database_path)
            raise
        _check_study_file(database_path, study_name, connect)
        yield connect


def _check_study_tables(connection, database_path: str, study_name: str, tables) -> None:
    missing = [name for name in _STUDY_TABLES if name not in tables]
    if missing:
        _fail(ValueError, database_path, "is not a study file (it has no table %s)" % missing[0])
    # Opening a file without its schema versions would write them in.
    for table in _VERSION_TABLES:
        if connection.execute("SELECT count(*) FROM %s" % table).fetchone()[0] == 0:
            _fail(ValueError, database_path, "is not a study file (its table %s is empty)" % table)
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
    with _checked_file(database_path, study_name) as connect:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ExperimentalWarning)
            storage = optuna.storages.RDBStorage(
                "sqlite://",
                engine_kwargs={"creator": connect, "poolclass": sqlalchemy.pool.NullPool},
                skip_compatibility_check=True,
                skip_table_creation=True,
            )
        try:
            study = optuna.load_study(study_name=study_name, storage=storage)
            params = study.best_trial.params
        except Exception as error:
            raise_plain_error(error, database_path)
            raise
        finally:
            storage.remove_session()
            storage.engine.dispose()
    check_best_params(params, required, study_name, database_path)
    return params


def check_best_params(params: dict, required, study_name: str, database_path: str) -> None:
    """Refuse best parameters that lack one the caller needs (a trial told by
    hand, through optuna's command line, can hold any)."""
    for name in required:
        if name not in params:
            raise KeyError(
                "The best trial of study %s in file %s lacks the factor's parameter %s"
                % (study_name, database_path, name)
            )


def live_trials(database_path: str, study_name: str) -> int:
    """How many trials of the study are running with a recent heartbeat (or,
    not beating yet, started recently): the sign of a fit at work."""
    try:
        with _read_only_connections(database_path) as connect:
            return _live_trials(connect, study_name)
    except (sqlite3.Error, StudyFileError):
        return 0


def _live_trials(connect, study_name: str) -> int:
    connection = connect()
    try:
        tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if not {"studies", "trials", "trial_heartbeats"} <= tables:
            return 0
        # Heartbeats and start times are both kept on the UTC clock.
        return connection.execute(
            """
            SELECT count(*) FROM trials t JOIN studies s ON s.study_id = t.study_id
            LEFT JOIN trial_heartbeats h ON h.trial_id = t.trial_id
            WHERE s.study_name = ? AND t.state = 'RUNNING'
              AND coalesce(h.heartbeat, t.datetime_start) >= datetime('now', ?)
            """,
            (study_name, "-%d seconds" % HEARTBEAT_GRACE_PERIOD_SECONDS),
        ).fetchone()[0]
    finally:
        connection.close()


def read_study_user_attrs(database_path: str, study_name: str) -> dict:
    """The study's user attributes, read without writing to the file; empty
    when the file or the study has none."""
    try:
        with _read_only_connections(database_path) as connect:
            connection = connect()
            try:
                rows = connection.execute(
                    """
                    SELECT a.key, a.value_json FROM study_user_attributes a
                    JOIN studies s ON s.study_id = a.study_id WHERE s.study_name = ?
                    """,
                    (study_name,),
                ).fetchall()
            finally:
                connection.close()
    except (sqlite3.Error, StudyFileError):
        return {}
    return {key: json.loads(value_json) for key, value_json in rows}
