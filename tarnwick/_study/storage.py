"""The one storage every optuna study of the package is kept in: an SQLite file
opened by absolute path, with a lock timeout for parallel writers and heartbeats
so that a trial whose process died is marked failed.

Opening the storage is kept here; its parts live beside it: the journal mode
of the file (``journal_mode``), the fit's fast storage (``fast_storage``) and
when it is used (``storage_choice``), the lock timeout (``lock_timeout``), the
heartbeats and their grace period (``heartbeat``), the sweep of trials whose
fit died (``stale_trials``) and whether a file is in use (``file_in_use``)."""

from __future__ import annotations

import contextlib
import os
import random
import sqlite3
import time
import warnings

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.file_names import check_file_name_length
from tarnwick._study import heartbeat, lock_timeout
from tarnwick._study import storage_imports  # noqa: F401  (optuna's lazy imports, at once)
from tarnwick._study.file_errors import mark_study_file_error, raise_plain_error
from tarnwick._study.journal_mode import move_into_write_ahead_log, set_sqlite_pragmas
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.storage_choice import fit_storage_class
from tarnwick._study.study_file_state import holds_whole_study

SQLITE_SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")

# Processes that open a new file at the same moment all try to create its
# tables; the losers see "already exists" or a failed UNIQUE constraint and
# simply open the file again, now complete. All attempts together wait no
# longer than one lock timeout: a lock held elsewhere is waited out once, as
# each attempt may wait for a lock only what the earlier ones left of it.
_SET_UP_ATTEMPTS = 30


def _is_set_up_race(error: Exception) -> bool:
    text = str(error).lower()
    return any(
        piece in text
        for piece in ("already exists", "unique constraint failed", "database is locked", "no such table")
    )


def _with_set_up_retries(make, database_path: str):
    """``make(seconds_left)``, made again while it loses a race of the set-up;
    ``seconds_left`` is what is left of one lock timeout, the longest its
    connections may wait for a lock."""
    ends_at = time.monotonic() + lock_timeout.SQLITE_LOCK_TIMEOUT_SECONDS
    for attempt in range(_SET_UP_ATTEMPTS):
        try:
            return make(max(0.0, ends_at - time.monotonic()))
        except (sqlalchemy.exc.OperationalError, sqlalchemy.exc.IntegrityError) as error:
            # Setting up touches the study file alone (a storage being made
            # has no error hook yet).
            mark_study_file_error(error, database_path)
            if attempt == _SET_UP_ATTEMPTS - 1 or not _is_set_up_race(error):
                raise
            # Nothing is left for another attempt to wait.
            if time.monotonic() >= ends_at:
                raise
            time.sleep(random.uniform(0.01, 0.05))


def _lock_waits_of(storage, timeout_seconds: float):
    """How long each new connection of the storage waits for a lock: the lock
    timeout, or, while its study is set up, what is left of the set-up's."""

    def set_timeout(dialect, connection_record, cargs, cparams) -> None:
        left = storage.set_up_seconds_left
        cparams["timeout"] = timeout_seconds if left is None else left

    return set_timeout


def _name_the_file_in_errors(database_path: str):
    def handle_error(context) -> None:
        mark_study_file_error(context.original_exception, database_path)
        raise_plain_error(context.original_exception, database_path)

    return handle_error


def _build_storage(database_path: str, storage_class, connections: OpenedConnections | None, **engine_kwargs):
    """The storage, its connections opened through ``connections`` (its own
    when None: closed if the storage cannot be made, else by
    ``close_connections``)."""
    check_file_name_length(database_path, max(SQLITE_SIDE_FILE_SUFFIXES, key=len))
    own = connections is None
    if own:
        connections = OpenedConnections()
    try:
        storage = _set_up_storage(database_path, storage_class, connections, engine_kwargs)
    except BaseException:
        if own:
            connections.close_all()
        raise
    storage.opened_connections = connections
    return storage


def _set_up_storage(database_path: str, storage_class, connections: OpenedConnections, engine_kwargs):
    try:
        move_into_write_ahead_log(database_path, connections)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ExperimentalWarning)
            storage = _with_set_up_retries(
                lambda seconds_left: storage_class(
                    "sqlite:///" + database_path,
                    engine_kwargs={
                        "connect_args": {"timeout": seconds_left},
                        "module": connections.dbapi_module(),
                        **engine_kwargs,
                    },
                    heartbeat_interval=heartbeat.HEARTBEAT_INTERVAL_SECONDS,
                    grace_period=heartbeat.HEARTBEAT_GRACE_PERIOD_SECONDS,
                ),
                database_path,
            )
    except Exception as error:
        raise_plain_error(error, database_path)
        raise
    storage.set_up_seconds_left = None
    lock_waits = _lock_waits_of(storage, lock_timeout.SQLITE_LOCK_TIMEOUT_SECONDS)
    sqlalchemy.event.listen(storage.engine, "do_connect", lock_waits)
    sqlalchemy.event.listen(storage.engine, "connect", set_sqlite_pragmas)
    sqlalchemy.event.listen(storage.engine, "handle_error", _name_the_file_in_errors(database_path))
    # Connections opened while the storage set itself up lack the pragmas,
    # and wait for a lock only what the set-up left.
    storage.engine.dispose()
    storage.study_file_path = database_path
    return storage


def new_storage(database_path: str, connections: OpenedConnections | None = None):
    """The SQLite storage of a study file: lock timeout and heartbeats on. Its
    connections are opened through ``connections`` (see ``_build_storage``)."""
    return _build_storage(database_path, optuna.storages.RDBStorage, connections)


def new_fit_storage(database_path: str, connections: OpenedConnections | None = None):
    """As ``new_storage``, with the parameters of a trial written in one commit
    (``StudyFileStorage``) where the installed optuna allows it."""
    # One connection per thread: this thread's own writes then never look
    # like another connection's to SQLite's data_version.
    return _build_storage(
        database_path, fit_storage_class(), connections, poolclass=sqlalchemy.pool.SingletonThreadPool
    )


@contextlib.contextmanager
def study_creation_held(database_path: str, study_name: str, connections: OpenedConnections):
    """Ctrl-C held for the block, which opens the study, unless the file
    holds the whole study already: making a study file (optuna's tables,
    their version stamps, the study's row) is then one step, and a Ctrl-C
    leaves the file absent or whole. Cut in two, it left a file that every
    read called "not a study file" (seen as a notebook's stop button landed
    400 ms into a first fit). A file that is whole is opened unheld: opening
    it may wait out another process's lock, up to the lock timeout."""
    if _holds_whole_study(database_path, study_name, connections):
        yield
        return
    with ctrl_c_held():
        yield


def _holds_whole_study(database_path: str, study_name: str, connections: OpenedConnections) -> bool:
    try:
        if os.stat(database_path).st_size == 0:
            return False
    except OSError:
        return False
    try:
        connection = connections.query_only(database_path, timeout=0)
        try:
            return holds_whole_study(connection, study_name)
        finally:
            connection.close()
    except sqlite3.OperationalError as error:
        # Locked by a writer: a file another process is making or writing,
        # whose lock the storage may wait out.
        return getattr(error, "sqlite_errorname", "") == "SQLITE_BUSY"
    except sqlite3.Error:
        return False


def create_or_load_study(storage, study_name: str, sampler):
    """The study of that name in the storage, created when missing (maximised)."""
    path = storage.study_file_path

    def attempt(seconds_left):
        storage.set_up_seconds_left = seconds_left
        storage.engine.dispose()  # its connections wait what is left, no more
        return optuna.create_study(
            study_name=study_name,
            direction="maximize",
            storage=storage,
            load_if_exists=True,
            sampler=sampler,
        )

    try:
        return _with_set_up_retries(attempt, path)
    except Exception as error:
        raise_plain_error(error, path)
        raise
    finally:
        storage.set_up_seconds_left = None
        # The connections made from here wait the whole lock timeout again.
        storage.engine.dispose()


@contextlib.contextmanager
def open_study_storage(database_path: str):
    """The SQLite storage of a study file: lock timeout and heartbeats on. Its
    connections are closed as the block ends (the file may be removed right
    after)."""
    with OpenedConnections() as connections:
        storage = new_storage(database_path, connections)
        try:
            yield storage
        finally:
            close_connections(storage)


def close_connections(storage) -> None:
    """Close every connection of the storage, those in use included (the
    file stays in write-ahead-log mode; see ``journal_mode``). The storage
    opens no more."""
    try:
        storage.remove_session()
        storage.engine.dispose()
    finally:
        storage.opened_connections.close_all()
