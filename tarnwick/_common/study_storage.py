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
from optuna.storages._rdb.storage import _create_scoped_session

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
        # trial_id -> (study_id, FrozenTrial): the file's trials as this
        # storage last read or wrote them.
        self._known = {}
        # study_id -> data_version when this storage last knew all its trials.
        self._synced_versions = {}

    # -- parameters ---------------------------------------------------------

    def _set_trial_param(self, trial_id, param_name, param_value_internal, distribution, previous_distribution):
        self._pending_params.setdefault(trial_id, []).append(
            (param_name, param_value_internal, distribution, previous_distribution)
        )

    def set_trial_param(self, trial_id, param_name, param_value_internal, distribution) -> None:
        self._set_trial_param(trial_id, param_name, param_value_internal, distribution, None)

    def flush_params(self) -> None:
        """Write every kept parameter, and each trial's first heartbeat, in one
        commit (checked as optuna checks them one by one)."""
        if not self._pending_params:
            return
        pending, self._pending_params = self._pending_params, {}
        with _create_scoped_session(self.scoped_session, True) as session:
            for trial_id, params in pending.items():
                trial = models.TrialModel.find_or_raise_by_id(trial_id, session)
                self.check_trial_is_updatable(trial_id, trial.state)
                rows = []
                for name, value, distribution, previous in params:
                    if previous is None:
                        previous = self._stored_distribution(session, trial.study_id, name)
                    if previous is not None:
                        distributions.check_distribution_compatibility(previous, distribution)
                    rows.append(
                        {
                            "trial_id": trial_id,
                            "param_name": name,
                            "param_value": value,
                            "distribution_json": distributions.distribution_to_json(distribution),
                        }
                    )
                session.execute(sqlalchemy.insert(models.TrialParamModel.__table__), rows)
                if self.heartbeat_interval is not None:
                    # The trial beats from its start: a fit killed in its first
                    # interval still leaves a trial that is found stale.
                    session.execute(
                        sqlalchemy.insert(models.TrialHeartbeatModel.__table__).prefix_with("OR IGNORE"),
                        [{"trial_id": trial_id}],
                    )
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
    def _stored_distribution(session, study_id, name):
        record = (
            session.query(models.TrialParamModel)
            .join(models.TrialModel)
            .filter(models.TrialModel.study_id == study_id)
            .filter(models.TrialParamModel.param_name == name)
            .first()
        )
        return None if record is None else distributions.json_to_distribution(record.distribution_json)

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
        trial = super()._create_new_trial(study_id, template_trial)
        if template_trial is None:
            self._known[trial._trial_id] = (study_id, copy.deepcopy(trial))
        else:
            # Made from the template, not read back: the file may differ.
            self._forget()
        return trial

    def get_trial(self, trial_id):
        self.flush_params()
        if trial_id in self._known and self._knows_the_study(self._known[trial_id][0]):
            return copy.deepcopy(self._known[trial_id][1])
        return super().get_trial(trial_id)

    def _get_trials(self, study_id, states, included_trial_ids, trial_id_greater_than):
        self.flush_params()
        included = {i for i in included_trial_ids if i <= trial_id_greater_than}
        if self._knows_the_study(study_id):
            return [
                copy.deepcopy(trial)
                for trial_id, (owner, trial) in sorted(self._known.items())
                if owner == study_id
                and (trial_id in included or trial_id > trial_id_greater_than)
                and (states is None or trial.state in states)
            ]
        version = self._data_version()
        trials = super()._get_trials(study_id, states, included_trial_ids, trial_id_greater_than)
        for trial in trials:
            self._known[trial._trial_id] = (study_id, copy.deepcopy(trial))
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
        updated = super().set_trial_state_values(trial_id, state, values)
        if trial_id not in self._known:
            self._forget()
        elif updated:
            trial = self._known[trial_id][1]
            with _create_scoped_session(self.scoped_session) as session:
                # The times as the file holds them (and converts them on reading).
                model = models.TrialModel.find_or_raise_by_id(trial_id, session)
                started, completed = model.datetime_start, model.datetime_complete
            trial.state = state
            if values is not None:
                trial.values = [
                    models.TrialValueModel.stored_repr_to_value(*models.TrialValueModel.value_to_stored_repr(v))
                    for v in values
                ]
            trial.datetime_start = started
            trial.datetime_complete = completed
        return updated

    def set_trial_intermediate_value(self, *args, **kwargs):
        self._forget()
        return super().set_trial_intermediate_value(*args, **kwargs)

    def _remember_attr(self, trial_id, attrs_of, key, value) -> None:
        if trial_id in self._known:
            # As the file gives it back: through JSON.
            attrs_of(self._known[trial_id][1])[key] = json.loads(json.dumps(value))
        else:
            self._forget()

    def set_trial_user_attr(self, trial_id, key, value):
        super().set_trial_user_attr(trial_id, key, value)
        self._remember_attr(trial_id, lambda trial: trial.user_attrs, key, value)

    def set_trial_system_attr(self, trial_id, key, value):
        super().set_trial_system_attr(trial_id, key, value)
        self._remember_attr(trial_id, lambda trial: trial.system_attrs, key, value)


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
            if file.read(16) != b"SQLite format 3\x00":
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
