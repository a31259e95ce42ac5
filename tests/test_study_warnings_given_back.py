"""The warnings the study layer hides around an optuna call (experimental
features, a score that fails its trial) are hidden inside the call only: the
warning filters are as they were once it ends, whatever ends it, a Ctrl-C at
any line of the package, of ``contextlib`` or of ``warnings`` that the call
runs included, its KeyboardInterrupt kept, then let go.

Each optuna call is a stand-in that gives the warning as optuna does, from
one of its modules, so a case runs in milliseconds; the sampler's and the
stale-trial sweep's are optuna's own."""

import sqlite3
import types
import warnings

import optuna
import pytest
import sqlalchemy
from optuna.exceptions import ExperimentalWarning

from tarnwick._study import reading, runner, sampler, stale_trials, storage
from whole_change_presses import faults_of_presses_at_every_line


def warn(category):
    # As raised in an optuna module: the filters of the study layer hide no other.
    warnings.warn_explicit("a warning the study layer hides", category, __file__, 1, module="optuna.stand_in")


def sampler_made(monkeypatch, tmp_path):
    return ExperimentalWarning, lambda: sampler.make_sampler(69)


class TellingStudy:
    def tell(self, trial, **result):
        warn(UserWarning)


def trial_told(monkeypatch, tmp_path):
    def call():
        fit = types.SimpleNamespace(study=TellingStudy(), heartbeat=set(), untold={})
        runner.tell(fit, types.SimpleNamespace(_trial_id=1, number=0), 1.0)

    return UserWarning, call


def stale_trials_swept(monkeypatch, tmp_path):
    # optuna's sweep warns as it is called, and finds nothing to do in a study
    # without heartbeats.
    monkeypatch.setattr(stale_trials, "_never_beating", lambda storage, study_name, grace: [])
    study, study_storage = optuna.create_study(study_name="S"), types.SimpleNamespace(grace_period=60)
    return ExperimentalWarning, lambda: stale_trials.fail_stale_trials(study, study_storage)


def storage_made(*args, **kwargs):
    warn(ExperimentalWarning)
    return types.SimpleNamespace(engine=sqlalchemy.create_engine("sqlite://"))


def storage_set_up(monkeypatch, tmp_path):
    monkeypatch.setattr(storage, "move_into_write_ahead_log", lambda database_path, connections: None)
    connections = types.SimpleNamespace(dbapi_module=lambda: sqlite3)
    path = str(tmp_path / "S.db")
    return ExperimentalWarning, lambda: storage._set_up_storage(path, storage_made, connections, {})


class ReadingStorage:
    def __init__(self, *args, **kwargs):
        warn(ExperimentalWarning)
        self.engine = sqlalchemy.create_engine("sqlite://")

    def remove_session(self):
        pass


def best_params_read(monkeypatch, tmp_path):
    monkeypatch.setattr(optuna.storages, "RDBStorage", ReadingStorage)
    best = types.SimpleNamespace(best_trial=types.SimpleNamespace(params={"x": 1.0}))
    monkeypatch.setattr(optuna, "load_study", lambda study_name, storage: best)
    return ExperimentalWarning, lambda: reading._best_params(None, "S")


CASES = [sampler_made, trial_told, stale_trials_swept, storage_set_up, best_params_read]
IDS = ["sampler-made", "trial-told", "stale-trials-swept", "storage-set-up", "best-params-read"]


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_the_warning_is_hidden_inside_the_call_and_the_filters_are_as_they_were_after_a_press_anywhere(
        case, monkeypatch, tmp_path):
    category, call = case(monkeypatch, tmp_path)
    with warnings.catch_warnings(record=True) as seen:
        call()
        warn(category)  # one outside the call, which is shown
    assert [type(record.message) for record in seen] == [category]
    faults = faults_of_presses_at_every_line(lambda: (call, dict))
    assert not faults, "\n".join(faults)
