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
import sqlite3

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.file_names import check_file_name_length
from tarnwick._common.warnings_ignored import warnings_ignored
from tarnwick._study import heartbeat
from tarnwick._study import storage_imports  # noqa: F401  (optuna's lazy imports, at once)
from tarnwick._study.file_errors import mark_study_file_error, raise_plain_error
from tarnwick._study.journal_mode import move_into_write_ahead_log, set_sqlite_pragmas
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.storage_choice import fit_storage_class
from tarnwick._study.study_file_state import holds_whole_study
from tarnwick._study.study_steps import (
    LOCK_WAIT_SLICE_SECONDS, make_stepwise, no_retry, one_step, stepwise_storage_class, waited_for_a_lock,
)

SQLITE_SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")

# Processes that open a file at the same moment may both try to create what
# it lacks; the losers see "already exists" or a failed UNIQUE constraint and
# simply open the file again, now complete. All attempts together wait no
# longer than one lock timeout, each for a lock at most a slice of it
# (``study_steps``).


def _is_set_up_race(error: Exception) -> bool:
    if waited_for_a_lock(error):
        return True
    if not isinstance(error, (sqlalchemy.exc.OperationalError, sqlalchemy.exc.IntegrityError)):
        return False
    text = str(error).lower()
    return any(
        piece in text
        for piece in ("already exists", "unique constraint failed", "database is locked", "no such table")
    )


def _with_set_up_retries(make, database_path: str):
    """``make()`` as one step for Ctrl-C, made again while it loses a race of
    the set-up, within one lock timeout."""

    def attempt():
        try:
            return make()
        except Exception as error:
            # Setting up touches the study file alone (a storage being made
            # has no error hook yet).
            mark_study_file_error(error, database_path)
            raise

    return one_step(attempt, retry_on=_is_set_up_race)


def _wait_a_slice(dialect, connection_record, cargs, cparams) -> None:
    cparams["timeout"] = LOCK_WAIT_SLICE_SECONDS


def _name_the_file_in_errors(database_path: str):
    def handle_error(context) -> None:
        mark_study_file_error(context.original_exception, database_path)
        raise_plain_error(context.original_exception, database_path)

    return handle_error


def _build_storage(database_path: str, storage_class, connections: OpenedConnections | None, **engine_kwargs):
    """The storage, its connections opened through ``connections`` (its own
    when None: closed if the storage cannot be made, else by
    ``close_connections``). Each of its operations is one step for Ctrl-C
    (``study_steps``)."""
    storage_class = stepwise_storage_class(storage_class)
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
        with warnings_ignored(ExperimentalWarning, module=r"optuna\."):
            storage = _with_set_up_retries(
                lambda: storage_class(
                    "sqlite:///" + database_path,
                    engine_kwargs={
                        "connect_args": {"timeout": LOCK_WAIT_SLICE_SECONDS},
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
    with ctrl_c_held():
        sqlalchemy.event.listen(storage.engine, "do_connect", _wait_a_slice)
        sqlalchemy.event.listen(storage.engine, "connect", set_sqlite_pragmas)
        sqlalchemy.event.listen(storage.engine, "handle_error", _name_the_file_in_errors(database_path))
        # Connections opened while the storage set itself up lack the pragmas.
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
    # Its connection waits for no lock: nothing to make again.
    return one_step(_reads_whole_study, database_path, study_name, connections, retry_on=no_retry)


def _reads_whole_study(database_path: str, study_name: str, connections: OpenedConnections) -> bool:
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

    def attempt():
        # Loaded when it is there: creating it first is a write, which waits
        # for any lock another process holds.
        with contextlib.suppress(KeyError):
            return optuna.load_study(study_name=study_name, storage=storage, sampler=sampler)
        return optuna.create_study(
            study_name=study_name,
            direction="maximize",
            storage=storage,
            load_if_exists=True,
            sampler=sampler,
        )

    try:
        study = _with_set_up_retries(attempt, path)
    except Exception as error:
        raise_plain_error(error, path)
        raise
    # optuna's cache before the storage (private: absent, nothing to do).
    cache = getattr(study, "_storage", None)
    if cache is not None:
        make_stepwise(cache)
    return study


def make_whole_study_file(database_path: str, study_name: str) -> None:
    """A new study file holding the study: optuna's tables, their version
    stamps and the study's row; closed as it is made."""
    with OpenedConnections() as connections:
        storage = new_storage(database_path, connections)
        try:
            create_or_load_study(storage, study_name, optuna.samplers.RandomSampler())
        finally:
            close_connections(storage)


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
    file stays in write-ahead-log mode; see ``journal_mode``); another live
    thread's are closed by that thread (``OpenedConnections``). The storage
    opens no more. One step for Ctrl-C. Not the engine's ``dispose()``: a
    fit's pool (one connection per thread) closes every thread's there, the
    heartbeat's included while it beats (a crash)."""
    with ctrl_c_held():
        try:
            storage.remove_session()
        finally:
            storage.opened_connections.close_all()
