"""The one storage every optuna study of the package is kept in: an SQLite file
opened by absolute path, with a lock timeout for parallel writers and heartbeats
so that a trial whose process died is marked failed.

A study file is in write-ahead-log mode for good, from the first storage opened
on it (``move_into_write_ahead_log``; a file of an earlier version is moved
once no reader keeps SQLite from it): readers go on while one process writes.
Its journal mode is never
switched back, because no process can know that it holds the last connection
(a user's notebook may hold one too); switching under a live connection deletes
the log that connection still uses, and the file is corrupted. Nothing here
reads a study file outside SQLite either: on POSIX, closing any descriptor of a
file drops every SQLite lock this process holds on it.

The fit's storage (``StudyFileStorage``) writes trials with plain statements on
optuna's tables, a measured need: the ORM's unit of work costs several times
the statements themselves. It relies on optuna internals, so it is used only
with the optuna releases it was tested with; with any other, or with
TARNWICK_STUDY_STORAGE=public, a fit uses optuna's public RDBStorage (same file,
pragmas, lock timeout and heartbeats), slower but correct."""

from __future__ import annotations

import contextlib
import copy
import datetime
import json
import logging
import os
import random
import sqlite3
import threading
import time
import urllib.parse
import warnings

import optuna
import sqlalchemy
from optuna import distributions
from optuna.exceptions import ExperimentalWarning, UpdateFinishedTrialError
from optuna.trial import FrozenTrial, TrialState

from tarnwick._common.file_names import check_file_name_length
from tarnwick._common.integer_settings import whole_number_setting
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study.file_errors import (
    StudyFileError,
    is_lock_timeout,
    lock_timeout_error,
    mark_study_file_error,
    raise_plain_error,
)

try:
    from optuna.storages._rdb import models
except ImportError:  # a release that moved it: the public path is used
    models = None

SQLITE_SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")

# The optuna releases StudyFileStorage was tested with; TARNWICK_STUDY_STORAGE=public
# forces optuna's public storage whatever the release.
TESTED_OPTUNA_RELEASES = ("5.1.0",)
STORAGE_SWITCH_VARIABLE = "TARNWICK_STUDY_STORAGE"

# Parallel trials write to one SQLite file; a writer waits this long for the lock
# instead of failing with "database is locked".
SQLITE_LOCK_TIMEOUT_SECONDS = 300
# A trial beats from its ask to its tell, its draw included (TrialHeartbeat).
# At the start of every fit (fail_stale_trials) the study's running trials
# whose last beat is older than the grace period are marked failed: their
# process died, or was paused (stopped, suspended) for longer, so the sampler
# does not keep lying about them. A paused fit that goes on later records no
# result for such a trial and runs its next one.
# The tests shorten the grace period for their processes with
# TARNWICK_HEARTBEAT_GRACE_SECONDS (whole seconds, at least 2 and at most a
# year, read at import); the interval shrinks with it, several beats per grace
# period.
GRACE_PERIOD_VARIABLE = "TARNWICK_HEARTBEAT_GRACE_SECONDS"
DEFAULT_HEARTBEAT_GRACE_PERIOD_SECONDS = 60


# A year: a longer pause is no pause; a far larger value overflows the sweep's
# time arithmetic.
MAX_HEARTBEAT_GRACE_PERIOD_SECONDS = 365 * 24 * 3600


def _grace_period_seconds() -> int:
    setting = whole_number_setting(
        GRACE_PERIOD_VARIABLE, 2, MAX_HEARTBEAT_GRACE_PERIOD_SECONDS, "a whole number of seconds of at least 2"
    )
    return DEFAULT_HEARTBEAT_GRACE_PERIOD_SECONDS if setting is None else setting


HEARTBEAT_GRACE_PERIOD_SECONDS = _grace_period_seconds()
HEARTBEAT_INTERVAL_SECONDS = max(1, min(10, HEARTBEAT_GRACE_PERIOD_SECONDS // 6))
# Processes that open a new file at the same moment all try to create its
# tables; the losers see "already exists" or a failed UNIQUE constraint and
# simply open the file again, now complete.
_SET_UP_ATTEMPTS = 30
# How long moving a file into write-ahead-log mode waits for readers to let go.
_JOURNAL_SWITCH_WAIT_SECONDS = 5


def _set_sqlite_pragmas(dbapi_connection, connection_record) -> None:
    # In write-ahead-log mode a commit need not wait for the disk
    # (synchronous NORMAL): a power cut may lose the last trials, never the
    # file. In rollback-journal mode NORMAL may damage the file on a power
    # cut, so SQLite's default stays there. The journal mode itself is never
    # set here (see ``move_into_write_ahead_log``).
    cursor = dbapi_connection.cursor()
    if cursor.execute("PRAGMA journal_mode").fetchone()[0] == "wal":
        cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.close()


def move_into_write_ahead_log(database_path: str) -> bool:
    """Move the study file into write-ahead-log mode (a new file is made in
    it), once, before a storage opens it; True when it is in that mode.

    Files written by earlier versions of this package rest in rollback-journal
    mode. SQLite refuses the switch while another connection reads the file
    (it needs the file to itself for an instant); it is tried for a few
    seconds, not for the whole lock timeout, and then the storage goes on in
    the file's mode, which is as safe, only slower: the next storage opened
    on the file tries again. A file in write-ahead-log mode is never switched
    back (see the module's docstring)."""
    connection = sqlite3.connect(
        "file:%s?mode=rwc" % _uri_path(database_path), uri=True, timeout=_JOURNAL_SWITCH_WAIT_SECONDS
    )
    mode = "its"
    try:
        try:
            mode = connection.execute("PRAGMA journal_mode").fetchone()[0]
            if mode == "wal":
                return True
            mode = connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        except sqlite3.OperationalError as error:
            if getattr(error, "sqlite_errorname", "") != "SQLITE_BUSY":
                raise
        if mode != "wal":
            logging.getLogger(PACKAGE_LOGGER_NAME).info(
                "STUDY FILE %s STAYS IN %s JOURNAL MODE FOR NOW: ANOTHER CONNECTION IS READING IT; "
                "THE NEXT STORAGE OPENED ON IT MOVES IT INTO WRITE-AHEAD-LOG MODE" % (database_path, mode.upper())
            )
        return mode == "wal"
    finally:
        connection.close()


def _is_set_up_race(error: Exception) -> bool:
    text = str(error).lower()
    return any(
        piece in text
        for piece in ("already exists", "unique constraint failed", "database is locked", "no such table")
    )


def _with_set_up_retries(make, database_path: str):
    for attempt in range(_SET_UP_ATTEMPTS):
        started = time.monotonic()
        try:
            return make()
        except (sqlalchemy.exc.OperationalError, sqlalchemy.exc.IntegrityError) as error:
            # Setting up touches the study file alone (a storage being made
            # has no error hook yet).
            mark_study_file_error(error, database_path)
            if attempt == _SET_UP_ATTEMPTS - 1 or not _is_set_up_race(error):
                raise
            # A lock held for the whole timeout is no race: each retry would
            # wait the timeout again.
            if is_lock_timeout(error, database_path) and time.monotonic() - started >= SQLITE_LOCK_TIMEOUT_SECONDS:
                raise
            time.sleep(random.uniform(0.01, 0.05))


class StudyFileStorage(optuna.storages.RDBStorage):
    """An RDBStorage for the length of a fit: few commits, few reads.

    A trial is created with its first heartbeat, in one commit. Its
    parameters are kept until ``flush_params`` (or the end of the trial)
    writes them in one commit.

    Reads of trials are answered from what this storage last read or wrote
    itself, as long as no other connection has committed to the file since
    (SQLite's data_version; every write of this thread goes through its one
    connection, so only other processes and threads move it). Anything else
    reads the file again.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._pending_params = {}
        # trial_id -> [(table, key, value_json)]: system attributes of running
        # trials this storage knows, written with the next parameters.
        self._pending_attrs = {}
        # trial_id -> (study_id, FrozenTrial): the file's trials as this
        # storage last read or wrote them.
        self._known = {}
        # study_id -> data_version when this storage last knew all its trials.
        self._synced_versions = {}
        dialect = self.engine.dialect
        columns = models.TrialModel.__table__.c
        # The file's own forms of a time, a trial state and a value type, as
        # SQLAlchemy writes them.
        self._sql_datetime = columns.datetime_start.type.dialect_impl(dialect).bind_processor(dialect)
        self._sql_state = columns.state.type.dialect_impl(dialect).bind_processor(dialect)
        value_type = models.TrialValueModel.__table__.c.value_type.type
        self._sql_value_type = value_type.dialect_impl(dialect).bind_processor(dialect)

    # -- writes -------------------------------------------------------------
    #
    # The writes of every trial go to the file as plain statements on this
    # thread's connection, one short transaction each: the ORM's unit of work
    # costs several times the statements themselves. The transaction takes the
    # write lock first, so it never has to upgrade a read snapshot that
    # another process made stale.

    @contextlib.contextmanager
    def _write_transaction(self):
        connection = self.engine.raw_connection()
        try:
            cursor = connection.cursor()
            try:
                cursor.execute("BEGIN IMMEDIATE")
                try:
                    yield cursor
                    connection.commit()
                except BaseException:
                    connection.rollback()
                    raise
            finally:
                cursor.close()
        except sqlite3.IntegrityError:
            raise
        except sqlite3.Error as error:
            database_path = getattr(self, "study_file_path", self.engine.url.database)
            mark_study_file_error(error, database_path)
            raise_plain_error(error, database_path)
            raise optuna.exceptions.StorageInternalError("A write to the study file failed.") from error
        finally:
            connection.close()

    def _trial_state_in(self, cursor, trial_id):
        row = cursor.execute("SELECT state, study_id FROM trials WHERE trial_id = ?", (trial_id,)).fetchone()
        if row is None:
            raise KeyError(models.NOT_FOUND_MSG)
        return TrialState[row[0]], row[1]

    # -- parameters ---------------------------------------------------------

    def _set_trial_param(self, trial_id, param_name, param_value_internal, distribution, previous_distribution):
        self._pending_params.setdefault(trial_id, []).append(
            (param_name, param_value_internal, distribution, previous_distribution)
        )

    def set_trial_param(self, trial_id, param_name, param_value_internal, distribution) -> None:
        self._set_trial_param(trial_id, param_name, param_value_internal, distribution, None)

    def flush_params(self) -> None:
        """Write every kept parameter and attribute in one commit (checked as
        optuna checks them one by one)."""
        if not self._pending_params and not self._pending_attrs:
            return
        pending, self._pending_params = self._pending_params, {}
        attrs, self._pending_attrs = self._pending_attrs, {}
        try:
            with self._write_transaction() as cursor:
                for trial_id in attrs.keys() - pending.keys():
                    self.check_trial_is_updatable(trial_id, self._trial_state_in(cursor, trial_id)[0])
                for trial_id, rows in attrs.items():
                    for table, key, value_json in rows:
                        _write_attr(cursor, table, trial_id, key, value_json)
                for trial_id, params in pending.items():
                    state, study_id = self._trial_state_in(cursor, trial_id)
                    self.check_trial_is_updatable(trial_id, state)
                    rows = []
                    for name, value, distribution, previous in params:
                        if previous is None:
                            previous = self._stored_distribution(cursor, study_id, name)
                        if previous is not None:
                            distributions.check_distribution_compatibility(previous, distribution)
                        rows.append((trial_id, name, value, distributions.distribution_to_json(distribution)))
                    cursor.executemany(
                        "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json)"
                        " VALUES (?, ?, ?, ?)",
                        rows,
                    )
                    if self.heartbeat_interval is not None:
                        # A trial made from a template has no beat yet.
                        cursor.execute(
                            "INSERT OR IGNORE INTO trial_heartbeats (trial_id, heartbeat)"
                            " VALUES (?, CURRENT_TIMESTAMP)",
                            (trial_id,),
                        )
        except sqlite3.IntegrityError:
            # A parameter already set: ignored, as optuna's own storage does.
            self._forget()
            return
        for trial_id, params in pending.items():
            if trial_id in self._known:
                trial = self._known[trial_id][1]
                trial.params = dict(trial.params, **{
                    name: distribution.to_external_repr(value) for name, value, distribution, _ in params
                })
                trial.distributions = dict(trial.distributions, **{
                    name: distribution for name, _, distribution, _ in params
                })

    @staticmethod
    def _stored_distribution(cursor, study_id, name):
        row = cursor.execute(
            "SELECT trial_params.distribution_json FROM trial_params"
            " JOIN trials ON trials.trial_id = trial_params.trial_id"
            " WHERE trials.study_id = ? AND trial_params.param_name = ? LIMIT 1",
            (study_id, name),
        ).fetchone()
        return None if row is None else distributions.json_to_distribution(row[0])

    # -- what this storage knows of the file --------------------------------

    def _data_version(self) -> int:
        connection = self.engine.raw_connection()
        try:
            cursor = connection.cursor()
            try:
                return cursor.execute("PRAGMA data_version").fetchone()[0]
            finally:
                cursor.close()
        finally:
            connection.close()

    def _knows_the_study(self, study_id) -> bool:
        version = self._synced_versions.get(study_id)
        return version is not None and self._data_version() == version

    def _forget(self) -> None:
        self._synced_versions.clear()

    def _create_new_trial(self, study_id, template_trial=None):
        if template_trial is not None:
            # Made from the template, not read back: the file may differ.
            self._forget()
            return super()._create_new_trial(study_id, template_trial)
        started = datetime.datetime.now()
        with self._write_transaction() as cursor:
            # Numbered by the trials before it, under the write lock.
            cursor.execute(
                "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete)"
                " SELECT (SELECT count(*) FROM trials WHERE study_id = ?), study_id, ?, ?, NULL"
                " FROM studies WHERE study_id = ?",
                (study_id, self._sql_state(TrialState.RUNNING), self._sql_datetime(_stored_time(started)), study_id),
            )
            if cursor.rowcount != 1:
                raise KeyError(models.NOT_FOUND_MSG)
            trial_id = cursor.lastrowid
            number = cursor.execute("SELECT number FROM trials WHERE trial_id = ?", (trial_id,)).fetchone()[0]
            if self.heartbeat_interval is not None:
                # The trial beats from its creation: a fit killed at any moment
                # after it (while the parameters are drawn, say) leaves a trial
                # that is found stale.
                cursor.execute(
                    "INSERT INTO trial_heartbeats (trial_id, heartbeat) VALUES (?, CURRENT_TIMESTAMP)", (trial_id,)
                )
        trial = FrozenTrial(
            number=number,
            state=TrialState.RUNNING,
            value=None,
            values=None,
            datetime_start=_read_time(_stored_time(started)),
            datetime_complete=None,
            params={},
            distributions={},
            user_attrs={},
            system_attrs={},
            intermediate_values={},
            trial_id=trial_id,
        )
        self._known[trial_id] = (study_id, _copy_trial(trial))
        return trial

    def get_trial(self, trial_id):
        self.flush_params()
        if trial_id in self._known and self._knows_the_study(self._known[trial_id][0]):
            return _copy_trial(self._known[trial_id][1])
        return super().get_trial(trial_id)

    def _get_trials(self, study_id, states, included_trial_ids, trial_id_greater_than):
        self.flush_params()
        included = {i for i in included_trial_ids if i <= trial_id_greater_than}
        if self._knows_the_study(study_id):
            return [
                _copy_trial(trial)
                for trial_id, (owner, trial) in sorted(self._known.items())
                if owner == study_id
                and (trial_id in included or trial_id > trial_id_greater_than)
                and (states is None or trial.state in states)
            ]
        version = self._data_version()
        trials = super()._get_trials(study_id, states, included_trial_ids, trial_id_greater_than)
        for trial in trials:
            self._known[trial._trial_id] = (study_id, _copy_trial(trial))
        # Every trial this read could return is now known: the whole study
        # when it read them all, else what the earlier reads left.
        if states is None and (trial_id_greater_than == -1 or study_id in self._synced_versions):
            self._synced_versions[study_id] = version
        return trials

    def get_best_trial(self, study_id):
        self.flush_params()
        return super().get_best_trial(study_id)

    def set_trial_state_values(self, trial_id, state, values=None):
        self.flush_params()
        now = _stored_time(datetime.datetime.now())
        stored_values = None
        try:
            with self._write_transaction() as cursor:
                current, _ = self._trial_state_in(cursor, trial_id)
                self.check_trial_is_updatable(trial_id, current)
                if values is not None:
                    stored_values = [models.TrialValueModel.value_to_stored_repr(v) for v in values]
                    for objective, (value, value_type) in enumerate(stored_values):
                        self._write_value(cursor, trial_id, objective, value, value_type)
                if state == TrialState.RUNNING and current != TrialState.WAITING:
                    self._forget()  # its values may have changed all the same
                    return False
                columns = {"state": self._sql_state(state)}
                if state == TrialState.RUNNING:
                    columns["datetime_start"] = self._sql_datetime(now)
                if state.is_finished():
                    columns["datetime_complete"] = self._sql_datetime(now)
                cursor.execute(
                    "UPDATE trials SET %s WHERE trial_id = ?" % ", ".join(name + " = ?" for name in columns),
                    (*columns.values(), trial_id),
                )
        except sqlite3.IntegrityError:
            self._forget()
            return False
        if trial_id not in self._known:
            self._forget()
            return True
        trial = self._known[trial_id][1]
        trial.state = state
        if stored_values is not None:
            trial.values = [models.TrialValueModel.stored_repr_to_value(*stored) for stored in stored_values]
        if state == TrialState.RUNNING:
            trial.datetime_start = _read_time(now)
        if state.is_finished():
            trial.datetime_complete = _read_time(now)
        return True

    def _write_value(self, cursor, trial_id, objective, value, value_type) -> None:
        sql_type = self._sql_value_type(value_type)
        cursor.execute(
            "UPDATE trial_values SET value = ?, value_type = ? WHERE trial_id = ? AND objective = ?",
            (value, sql_type, trial_id, objective),
        )
        if cursor.rowcount == 0:
            cursor.execute(
                "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, ?, ?, ?)",
                (trial_id, objective, value, sql_type),
            )

    def set_trial_intermediate_value(self, *args, **kwargs):
        self._forget()
        return super().set_trial_intermediate_value(*args, **kwargs)

    def _set_attr(self, trial_id, model, attrs_of, key, value, may_wait=False) -> None:
        known = self._known.get(trial_id)
        if not may_wait or known is None or known[1].state.is_finished():
            # Checked and written now, as optuna does.
            with self._write_transaction() as cursor:
                self.check_trial_is_updatable(trial_id, self._trial_state_in(cursor, trial_id)[0])
                _write_attr(cursor, model.__tablename__, trial_id, key, json.dumps(value))
            if known is None:
                self._forget()
                return
        else:
            # What a sampler records of the trial it is drawing (constant_liar
            # shares its relative parameters) goes with the parameters.
            self._pending_attrs.setdefault(trial_id, []).append((model.__tablename__, key, json.dumps(value)))
        # As the file gives it back: through JSON.
        attrs_of(known[1])[key] = json.loads(json.dumps(value))

    def set_trial_user_attr(self, trial_id, key, value):
        self._set_attr(trial_id, models.TrialUserAttributeModel, lambda trial: trial.user_attrs, key, value)

    def set_trial_system_attr(self, trial_id, key, value):
        self._set_attr(
            trial_id, models.TrialSystemAttributeModel, lambda trial: trial.system_attrs, key, value, may_wait=True
        )


def _copy_trial(trial: FrozenTrial) -> FrozenTrial:
    """A copy that no later change of either side reaches, at a fraction of a
    deep copy: distributions, times and parameter values are never changed in
    place, only replaced."""
    copied = copy.copy(trial)
    copied.params = dict(trial.params)
    copied.distributions = dict(trial.distributions)
    copied.user_attrs = copy.deepcopy(trial.user_attrs)
    copied.system_attrs = copy.deepcopy(trial.system_attrs)
    copied.intermediate_values = dict(trial.intermediate_values)
    copied.values = trial.values  # a new list
    return copied


def _write_attr(cursor, table, trial_id, key, value_json) -> None:
    cursor.execute(
        "INSERT INTO %s (trial_id, key, value_json) VALUES (?, ?, ?)"
        " ON CONFLICT (trial_id, key) DO UPDATE SET value_json = excluded.value_json" % table,
        (trial_id, key, value_json),
    )


def _stored_time(local: datetime.datetime) -> datetime.datetime:
    """A naive local time as the file keeps it: naive UTC (as optuna does)."""
    return local.astimezone(datetime.timezone.utc).replace(tzinfo=None)


def _read_time(stored: datetime.datetime) -> datetime.datetime:
    """A time from the file as optuna gives it back: naive local time."""
    return stored.replace(tzinfo=datetime.timezone.utc).astimezone().replace(tzinfo=None)


class PublicStudyFileStorage(optuna.storages.RDBStorage):
    """optuna's own storage, for the releases StudyFileStorage was not tested
    with: every write commits at once, so there is nothing to flush."""

    def flush_params(self) -> None:
        pass


def _fast_path_refusal() -> str | None:
    """Why the fit may not use StudyFileStorage here, or None when it may."""
    if os.environ.get(STORAGE_SWITCH_VARIABLE, "").strip().lower() == "public":
        return "%s=public" % STORAGE_SWITCH_VARIABLE
    if optuna.__version__ not in TESTED_OPTUNA_RELEASES:
        return "optuna %s is not a release it was tested with (%s)" % (
            optuna.__version__, ", ".join(TESTED_OPTUNA_RELEASES)
        )
    needed = (
        (models, ("TrialModel", "TrialValueModel", "TrialUserAttributeModel", "TrialSystemAttributeModel",
                  "NOT_FOUND_MSG")),
        (getattr(models, "TrialValueModel", None), ("value_to_stored_repr", "stored_repr_to_value")),
        (optuna.storages.RDBStorage, ("_create_new_trial", "_set_trial_param", "_get_trials")),
    )
    for owner, names in needed:
        missing = [name for name in names if owner is None or not hasattr(owner, name)]
        if missing:
            return "optuna %s lacks %s" % (optuna.__version__, ", ".join(missing))
    return None


_told_of_public_path = False


def _fit_storage_class():
    global _told_of_public_path
    refusal = _fast_path_refusal()
    if refusal is None:
        return StudyFileStorage
    if not _told_of_public_path:
        _told_of_public_path = True
        logging.getLogger(PACKAGE_LOGGER_NAME).info(
            "STUDY FILES ARE WRITTEN THROUGH OPTUNA'S PUBLIC STORAGE, SLOWER BUT CORRECT: %s" % refusal
        )
    return PublicStudyFileStorage


def _name_the_file_in_errors(database_path: str):
    def handle_error(context) -> None:
        mark_study_file_error(context.original_exception, database_path)
        raise_plain_error(context.original_exception, database_path)

    return handle_error


def _build_storage(database_path: str, storage_class, **engine_kwargs):
    check_file_name_length(database_path, max(SQLITE_SIDE_FILE_SUFFIXES, key=len))
    try:
        move_into_write_ahead_log(database_path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ExperimentalWarning)
            storage = _with_set_up_retries(
                lambda: storage_class(
                    "sqlite:///" + database_path,
                    engine_kwargs={"connect_args": {"timeout": SQLITE_LOCK_TIMEOUT_SECONDS}, **engine_kwargs},
                    heartbeat_interval=HEARTBEAT_INTERVAL_SECONDS,
                    grace_period=HEARTBEAT_GRACE_PERIOD_SECONDS,
                ),
                database_path,
            )
    except Exception as error:
        raise_plain_error(error, database_path)
        raise
    sqlalchemy.event.listen(storage.engine, "connect", _set_sqlite_pragmas)
    sqlalchemy.event.listen(storage.engine, "handle_error", _name_the_file_in_errors(database_path))
    # Connections opened while the storage set itself up lack the pragmas.
    storage.engine.dispose()
    storage.study_file_path = database_path
    return storage


def new_storage(database_path: str):
    """The SQLite storage of a study file: lock timeout and heartbeats on."""
    return _build_storage(database_path, optuna.storages.RDBStorage)


def new_fit_storage(database_path: str):
    """As ``new_storage``, with the parameters of a trial written in one commit
    (``StudyFileStorage``) where the installed optuna allows it."""
    # One connection per thread: this thread's own writes then never look
    # like another connection's to SQLite's data_version.
    return _build_storage(database_path, _fit_storage_class(), poolclass=sqlalchemy.pool.SingletonThreadPool)


def create_or_load_study(storage, study_name: str, sampler):
    """The study of that name in the storage, created when missing (maximised)."""
    path = storage.study_file_path
    try:
        return _with_set_up_retries(
            lambda: optuna.create_study(
                study_name=study_name,
                direction="maximize",
                storage=storage,
                load_if_exists=True,
                sampler=sampler,
            ),
            path,
        )
    except Exception as error:
        raise_plain_error(error, path)
        raise


def fail_stale_trials(study, storage) -> None:
    """Mark failed the study's trials whose fit died: those whose heartbeat is
    older than the grace period (optuna's rule), and those that never beat
    (left by earlier versions, or by optuna's public storage, which writes a
    trial's first beat later) started longer ago than the grace period."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ExperimentalWarning)
        optuna.storages.fail_stale_trials(study)
    grace = storage.grace_period if storage.grace_period is not None else HEARTBEAT_GRACE_PERIOD_SECONDS
    # Start times are kept on the UTC clock, as SQLite's 'now'.
    with storage.engine.connect() as connection:
        silent = connection.execute(
            sqlalchemy.text(
                "SELECT t.trial_id FROM trials t JOIN studies s ON s.study_id = t.study_id"
                " LEFT JOIN trial_heartbeats h ON h.trial_id = t.trial_id"
                " WHERE s.study_name = :study AND t.state = 'RUNNING' AND h.trial_id IS NULL"
                " AND t.datetime_start < strftime('%Y-%m-%d %H:%M:%f', 'now', :grace)"
            ),
            {"study": study.study_name, "grace": "-%r seconds" % float(grace)},
        ).scalars().all()
    for trial_id in silent:
        try:
            storage.set_trial_state_values(trial_id, state=TrialState.FAIL)
        except UpdateFinishedTrialError:
            pass  # another process failed it first


@contextlib.contextmanager
def naming_lock_timeouts(database_path: str):
    """A write that waited out the lock timeout is said to have, naming the
    file: through optuna it reads "An exception is raised during the commit
    ... e.g. exceeding max length" on either storage."""
    try:
        yield
    except Exception as error:
        if not is_lock_timeout(error, database_path) or isinstance(error, StudyFileError):
            raise
        raise lock_timeout_error(database_path, SQLITE_LOCK_TIMEOUT_SECONDS) from error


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
    """Close every connection of the storage (the file stays in
    write-ahead-log mode; see the module's docstring)."""
    storage.remove_session()
    storage.engine.dispose()


def study_file_in_use(database_path: str) -> bool:
    """True while a connection (of any process on this machine, this one
    included) holds the file open in write-ahead-log mode, as a fit does for
    its whole length.

    Asked of SQLite itself: an exclusive lock on the file is refused while
    another connection holds it open. The probe takes the lock for an instant
    and gives it back; it never changes the file's journal mode."""
    try:
        if os.stat(database_path).st_size == 0:
            return False
    except OSError:
        return False
    try:
        connection = sqlite3.connect("file:%s?mode=rw" % _uri_path(database_path), uri=True, timeout=0)
    except sqlite3.Error:
        return False
    try:
        connection.execute("PRAGMA locking_mode=EXCLUSIVE")
        connection.execute("BEGIN EXCLUSIVE")
        connection.rollback()
        return False
    except sqlite3.OperationalError as error:
        return "locked" in str(error).lower()
    except sqlite3.Error:
        return False  # not a database
    finally:
        connection.close()


def _uri_path(path: str) -> str:
    return urllib.parse.quote(path)


class TrialHeartbeat:
    """One thread that records the heartbeat of every trial a fit is running,
    every interval, so that a trial of a killed process is found stale and a
    live one is never removed. A trial is added when it is asked, so a long
    draw of its parameters beats too, and discarded once it is told. (On the
    fast path a trial's first beat is written with the trial itself, see
    ``StudyFileStorage._create_new_trial``.)"""

    def __init__(self, storage, interval: float = HEARTBEAT_INTERVAL_SECONDS):
        self._storage = storage
        self._interval = interval
        self._running = set()
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._beat, name="study-heartbeat", daemon=True)
        self._thread.start()

    def add(self, trial_id: int) -> None:
        with self._lock:
            self._running.add(trial_id)

    def discard(self, trial_id: int) -> None:
        with self._lock:
            self._running.discard(trial_id)

    def stop(self) -> None:
        self._stop = True
        self._wake.set()
        self._thread.join()
        self._storage.remove_session()

    def _beat(self) -> None:
        while not self._stop:
            self._wake.wait(self._interval)
            if self._stop:
                break
            with self._lock:
                due = list(self._running)
            for trial_id in due:
                try:
                    self._storage.record_heartbeat(trial_id)
                except Exception:  # noqa: BLE001 - a missed beat is retried next interval
                    pass
        self._storage.remove_session()
