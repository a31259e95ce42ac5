"""The fit's fast storage of a study file, ``StudyFileStorage``.

It writes trials with plain statements on optuna's tables, a measured need:
the ORM's unit of work costs several times the statements themselves. It
relies on optuna internals, so it is used only with the optuna releases it was
tested with (see ``storage_choice``)."""

from __future__ import annotations

import contextlib
import copy
import datetime
import json
import sqlite3

import optuna
from optuna import distributions
from optuna.trial import FrozenTrial, TrialState

from tarnwick._study.file_errors import SQLITE_BUSY, mark_study_file_error, primary_code, raise_plain_error

try:
    from optuna.storages._rdb import models
except ImportError:  # a release that moved it: the public path is used
    models = None


def _kept_first(kept: dict, added: dict) -> dict:
    """The rows kept for each trial, then those added since."""
    for trial_id, rows in added.items():
        kept.setdefault(trial_id, []).extend(rows)
    return kept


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
    def _raw_cursor(self):
        """A cursor on this thread's connection, for the statements this
        storage runs past SQLAlchemy (whose error hook never sees them). Every
        call on the raw connection goes through here: a SQLite error it raises
        is marked as the study file's, so a lock timeout is told as one, and
        one with a plain cause is raised as the plain error naming the file."""
        try:
            connection = self.engine.raw_connection()
            try:
                cursor = connection.cursor()
                try:
                    yield connection, cursor
                finally:
                    cursor.close()
            finally:
                connection.close()
        except sqlite3.Error as error:
            database_path = getattr(self, "study_file_path", self.engine.url.database)
            mark_study_file_error(error, database_path)
            raise_plain_error(error, database_path)
            raise

    @contextlib.contextmanager
    def _write_transaction(self):
        try:
            with self._raw_cursor() as (connection, cursor):
                cursor.execute("BEGIN IMMEDIATE")
                try:
                    yield cursor
                    connection.commit()
                except BaseException:
                    connection.rollback()
                    raise
        except sqlite3.IntegrityError:
            raise
        except sqlite3.Error as error:
            raise optuna.exceptions.StorageInternalError("A write to the study file failed.") from error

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
        except Exception as error:
            # Refused a lock, the write is made again (``study_steps``) with
            # them; refused for good (a trial finished elsewhere), they go.
            if primary_code(error) == SQLITE_BUSY:
                self._pending_params = _kept_first(pending, self._pending_params)
                self._pending_attrs = _kept_first(attrs, self._pending_attrs)
            raise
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
        with self._raw_cursor() as (_, cursor):
            return cursor.execute("PRAGMA data_version").fetchone()[0]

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
