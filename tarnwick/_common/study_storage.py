"""The one storage every optuna study of the package is kept in: an SQLite file
opened by absolute path, with a lock timeout for parallel writers and heartbeats
so that a trial whose process died is marked failed."""

from __future__ import annotations

import contextlib
import warnings

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

SQLITE_SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")

# Parallel trials write to one SQLite file; a writer waits this long for the lock
# instead of failing with "database is locked".
SQLITE_LOCK_TIMEOUT_SECONDS = 300
# A trial whose process died stops beating; after the grace period the next trial
# of the study marks it failed, so the sampler does not keep lying about it.
HEARTBEAT_INTERVAL_SECONDS = 10
HEARTBEAT_GRACE_PERIOD_SECONDS = 60


def _set_sqlite_pragmas(dbapi_connection, connection_record) -> None:
    # Write-ahead logging lets readers go on while one process writes, and with
    # synchronous NORMAL a commit does not wait for the disk: a trial makes about
    # twenty commits. A power cut may lose the last trials, never the file.
    cursor = dbapi_connection.cursor()
    cursor.execute("PRAGMA journal_mode=WAL")
    cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.close()


def new_storage(database_path: str):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ExperimentalWarning)
        storage = optuna.storages.RDBStorage(
            "sqlite:///" + database_path,
            engine_kwargs={"connect_args": {"timeout": SQLITE_LOCK_TIMEOUT_SECONDS}},
            heartbeat_interval=HEARTBEAT_INTERVAL_SECONDS,
            grace_period=HEARTBEAT_GRACE_PERIOD_SECONDS,
        )
    sqlalchemy.event.listen(storage.engine, "connect", _set_sqlite_pragmas)
    # Connections opened while the storage set itself up lack the pragmas.
    storage.engine.dispose()
    return storage


@contextlib.contextmanager
def open_study_storage(database_path: str):
    """The SQLite storage of a study file: lock timeout and heartbeats on."""
    storage = new_storage(database_path)
    try:
        yield storage
    finally:
        # The file may be removed right after.
        close_connections(storage)


def close_connections(storage) -> None:
    storage.remove_session()
    storage.engine.dispose()
