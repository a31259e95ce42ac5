"""The one storage every optuna study of the package is kept in: an SQLite file
opened by absolute path, with a lock timeout for parallel writers and heartbeats
so that a trial whose process died is marked failed.

While open, a study file is in write-ahead-log mode (readers go on while one
process writes); when the last connection to it closes it goes back to a
rollback journal, so that a process without write access to the directory can
still read it."""

from __future__ import annotations

import contextlib
import copy
import datetime
import json
import random
import sqlite3
import threading
import time
import urllib.parse
import warnings

import optuna
import sqlalchemy
from optuna import distributions
from optuna.exceptions import ExperimentalWarning
from optuna.storages._rdb import models
from optuna.trial import FrozenTrial, TrialState

SQLITE_HEADER = b"SQLite format 3\x00"
SQLITE_SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")

# Parallel trials write to one SQLite file; a writer waits this long for the lock
# instead of failing with "database is locked".
SQLITE_LOCK_TIMEOUT_SECONDS = 300
# A trial whose process died stops beating; after the grace period the next trial
# of the study marks it failed, so the sampler does not keep lying about it.
HEARTBEAT_INTERVAL_SECONDS = 10
HEARTBEAT_GRACE_PERIOD_SECONDS = 60
# Processes that open a new file at the same moment all try to create its
# tables; the losers see "already exists" or a failed UNIQUE constraint and
# simply open the file again, now complete.
_SET_UP_ATTEMPTS = 30


def _set_sqlite_pragmas(dbapi_connection, connection_record) -> None:
    # Write-ahead logging lets readers go on while one process writes, and with
    # synchronous NORMAL a commit does not wait for the disk. A power cut may
    # lose the last trials, never the file.
    cursor = dbapi_connection.cursor()
    cursor.execute("PRAGMA journal_mode=WAL")
    cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.close()


def _is_set_up_race(error: Exception) -> bool:
    text = str(error).lower()
    return any(
        piece in text
        for piece in ("already exists", "unique constraint failed", "database is locked", "no such table")
    )


def _with_set_up_retries(make):
    for attempt in range(_SET_UP_ATTEMPTS):
        try:
            return make()
        except (sqlalchemy.exc.OperationalError, sqlalchemy.exc.IntegrityError) as error:
            if attempt == _SET_UP_ATTEMPTS - 1 or not _is_set_up_race(error):
                raise
            time.sleep(random.uniform(0.01, 0.05))


class StudyFileStorage(optuna.storages.RDBStorage):
    """An RDBStorage for the length of a fit: few commits, few reads.

    Parameters of a trial are kept until ``flush_params`` (or the end of the
    trial) writes them in one commit, with the trial's first heartbeat.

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
        """Write every kept parameter and attribute, and each trial's first
        heartbeat, in one commit (checked as optuna checks them one by one)."""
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
                        # The trial beats from its start: a fit killed in its first
                        # interval still leaves a trial that is found stale.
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


def _build_storage(database_path: str, storage_class, **engine_kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ExperimentalWarning)
        storage = _with_set_up_retries(
            lambda: storage_class(
                "sqlite:///" + database_path,
                engine_kwargs={"connect_args": {"timeout": SQLITE_LOCK_TIMEOUT_SECONDS}, **engine_kwargs},
                heartbeat_interval=HEARTBEAT_INTERVAL_SECONDS,
                grace_period=HEARTBEAT_GRACE_PERIOD_SECONDS,
            )
        )
    sqlalchemy.event.listen(storage.engine, "connect", _set_sqlite_pragmas)
    # Connections opened while the storage set itself up lack the pragmas.
    storage.engine.dispose()
    storage.study_file_path = database_path
    return storage


def new_storage(database_path: str):
    """The SQLite storage of a study file: lock timeout and heartbeats on."""
    return _build_storage(database_path, optuna.storages.RDBStorage)


def new_fit_storage(database_path: str) -> StudyFileStorage:
    """As ``new_storage``, with the parameters of a trial written in one commit."""
    # One connection per thread: this thread's own writes then never look
    # like another connection's to SQLite's data_version.
    return _build_storage(database_path, StudyFileStorage, poolclass=sqlalchemy.pool.SingletonThreadPool)


def create_or_load_study(storage, study_name: str, sampler):
    """The study of that name in the storage, created when missing (maximised)."""
    return _with_set_up_retries(
        lambda: optuna.create_study(
            study_name=study_name,
            direction="maximize",
            storage=storage,
            load_if_exists=True,
            sampler=sampler,
        )
    )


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
    """Close every connection of the storage; the last one out leaves the file
    with a rollback journal again."""
    storage.remove_session()
    storage.engine.dispose()
    path = getattr(storage, "study_file_path", None)
    if path is not None:
        leave_in_rollback_journal_mode(path)


def _leave_write_ahead_log(database_path: str) -> None:
    connection = sqlite3.connect("file:%s?mode=rw" % _uri_path(database_path), uri=True, timeout=0)
    try:
        if connection.execute("PRAGMA journal_mode").fetchone()[0].lower() == "wal":
            # Only the last connection may leave write-ahead logging; while
            # another one is open this fails at once with "database is locked".
            connection.execute("PRAGMA journal_mode=DELETE")
    finally:
        connection.close()


def leave_in_rollback_journal_mode(database_path: str) -> bool:
    """Switch the file back from write-ahead logging, if no other connection is
    open on it. True when the file is now in rollback-journal mode."""
    try:
        _leave_write_ahead_log(database_path)
        return True
    except sqlite3.Error:
        return False  # still open elsewhere, gone, or not a database


def study_file_in_use(database_path: str) -> bool:
    """True while another connection holds the file open in write-ahead-log
    mode, as a fit does for its whole length (same machine)."""
    try:
        with open(database_path, "rb") as file:
            if file.read(len(SQLITE_HEADER)) != SQLITE_HEADER:
                return False
        _leave_write_ahead_log(database_path)
        return False
    except sqlite3.OperationalError as error:
        return "locked" in str(error).lower()
    except (OSError, sqlite3.Error):
        return False


def _uri_path(path: str) -> str:
    return urllib.parse.quote(path)


class TrialHeartbeat:
    """One thread that records the heartbeat of every trial a fit is running,
    every interval, so that a trial of a killed process is found stale and a
    live one is never removed. (A trial's first beat is written with its
    parameters, see ``StudyFileStorage.flush_params``.)"""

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
