"""Reading a study file without ever writing to it: the best parameters of a
study, and whether a fit is using the study right now.

Opening a file through optuna's storage creates its tables when they are
missing, so a foreign or empty file would be turned into a study file. Here the
file is opened read-only and checked first; a file in write-ahead-log mode in a
directory this process may not write is read as immutable (nothing can be
writing it there)."""

from __future__ import annotations

import os
import sqlite3
import warnings

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._common.study_storage import HEARTBEAT_GRACE_PERIOD_SECONDS, SQLITE_HEADER, _uri_path

# What every optuna study file holds, whatever its schema version.
_VERSION_TABLES = ("version_info", "alembic_version")
_STUDY_TABLES = ("studies", "trials", "trial_params", "trial_values") + _VERSION_TABLES


def _in_wal_mode(database_path: str) -> bool:
    # Bytes 18 and 19 of the header are 2 in write-ahead-log mode.
    with open(database_path, "rb") as file:
        return file.read(20)[18:20] == b"\x02\x02"


def _read_only_connection(database_path: str) -> sqlite3.Connection:
    """A connection that only reads. A file in write-ahead-log mode (left so by
    a running fit, by a fit that died or by an earlier version) is opened for
    reading and writing where its directory is writable, so that closing it
    removes the side files it needed, and as immutable where nothing can be
    writing it (a directory this process may not write)."""
    uri = "file:%s?mode=ro" % _uri_path(database_path)
    writable_directory = os.access(os.path.dirname(database_path) or ".", os.W_OK)
    if _in_wal_mode(database_path):
        uri = "file:%s?mode=%s" % (_uri_path(database_path), "rw" if writable_directory else "ro")
    connection = sqlite3.connect(uri, uri=True)
    try:
        connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        return connection
    except sqlite3.OperationalError:
        connection.close()
        if writable_directory:
            raise
    return sqlite3.connect("file:%s?mode=ro&immutable=1" % _uri_path(database_path), uri=True)


def _fail(error_class, database_path: str, what: str):
    raise error_class("The study file %s %s" % (database_path, what))


def check_study_file(database_path: str, study_name: str) -> None:
    """Raise a clear error unless the file is an optuna study file that holds the
    study with at least one completed trial. Writes nothing."""
    if not os.path.isfile(database_path):
        _fail(ValueError, database_path, "is not a study file (not a regular file)")
    with open(database_path, "rb") as file:
        if file.read(len(SQLITE_HEADER)) != SQLITE_HEADER:
            _fail(ValueError, database_path, "is not a study file (not an SQLite database)")
    connection = _read_only_connection(database_path)
    try:
        try:
            tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        except sqlite3.DatabaseError:
            _fail(ValueError, database_path, "is not a study file (not an SQLite database)")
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
    finally:
        connection.close()


def read_best_params(database_path: str, study_name: str) -> dict:
    """The parameters of the study's best trial, read without writing to the file."""
    check_study_file(database_path, study_name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ExperimentalWarning)
        storage = optuna.storages.RDBStorage(
            "sqlite://",
            engine_kwargs={
                "creator": lambda: _read_only_connection(database_path),
                "poolclass": sqlalchemy.pool.NullPool,
            },
            skip_compatibility_check=True,
            skip_table_creation=True,
        )
    try:
        study = optuna.load_study(study_name=study_name, storage=storage)
        return study.best_trial.params
    finally:
        storage.remove_session()
        storage.engine.dispose()


def live_trials(database_path: str, study_name: str) -> int:
    """How many trials of the study are running with a recent heartbeat (or,
    not beating yet, started recently): the sign of a fit at work."""
    try:
        connection = _read_only_connection(database_path)
    except sqlite3.Error:
        return 0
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
    except sqlite3.DatabaseError:
        return 0
    finally:
        connection.close()
