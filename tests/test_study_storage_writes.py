"""The fit's study storage writes a trial with plain statements: the file must
hold what optuna's own storage would have written, refuse what optuna refuses,
and show a running trial to other processes once its parameters are drawn."""

import sqlite3
import threading

import pytest
from optuna.exceptions import UpdateFinishedTrialError
from optuna.samplers import TPESampler
from optuna.trial import TrialState

from tarnwick._study import study_steps
from tarnwick._study.storage import close_connections, create_or_load_study, new_fit_storage, new_storage
from test_study_storage import objective, read_fresh

pytestmark = pytest.mark.filterwarnings("ignore:Heartbeat of storage:UserWarning")


@pytest.fixture
def fit_study(tmp_path):
    path = str(tmp_path / "shared.db")
    storage = new_fit_storage(path)
    sampler = TPESampler(n_startup_trials=2, multivariate=True, constant_liar=True, seed=4)
    try:
        yield path, storage, create_or_load_study(storage, "shared", sampler)
    finally:
        close_connections(storage)


@pytest.mark.parametrize("value", [0.25, -3.0, float("inf"), float("-inf")])
def test_told_values_read_back_as_optuna_reads_them(fit_study, value):
    path, storage, study = fit_study
    study.optimize(objective, n_trials=2)
    trial = study.ask()
    objective(trial)
    study.tell(trial, value)
    fresh = read_fresh(path, "shared")
    assert study.trials == fresh
    assert [t.number for t in fresh] == [0, 1, 2]
    assert fresh[2].value == value and fresh[2].datetime_complete >= fresh[2].datetime_start


def test_a_running_trial_is_seen_elsewhere_once_drawn(fit_study):
    path, storage, study = fit_study
    study.optimize(objective, n_trials=2)
    trial = study.ask()
    objective(trial)
    storage.flush_params()
    running = [t for t in read_fresh(path, "shared") if t.state == TrialState.RUNNING]
    assert [t.number for t in running] == [2]
    assert running[0].params == trial.params
    # What constant_liar tells other processes of the trial's relative draw.
    assert "tpe:relative_params:0" in running[0].system_attrs
    assert study.trials == read_fresh(path, "shared")


def test_a_finished_trial_refuses_writes(fit_study):
    path, storage, study = fit_study
    study.optimize(objective, n_trials=1)
    trial_id = study.trials[0]._trial_id
    for write in (
        lambda: storage.set_trial_user_attr(trial_id, "note", 1),
        lambda: storage.set_trial_system_attr(trial_id, "note", 1),
        lambda: storage.set_trial_state_values(trial_id, TrialState.COMPLETE, [9.0]),
    ):
        with pytest.raises(UpdateFinishedTrialError):
            write()
    assert study.trials == read_fresh(path, "shared")


def test_a_trial_failed_by_another_process_stays_failed(fit_study):
    path, storage, study = fit_study
    trial = study.ask()
    objective(trial)
    storage.flush_params()
    other = new_storage(path)
    try:
        # As a process that found the trial stale.
        other.set_trial_state_values(trial._trial_id, TrialState.FAIL)
    finally:
        close_connections(other)
    with pytest.raises(UpdateFinishedTrialError):
        storage.set_trial_state_values(trial._trial_id, TrialState.COMPLETE, [1.0])
    assert [t.state for t in read_fresh(path, "shared")] == [TrialState.FAIL]
    assert study.trials == read_fresh(path, "shared")


def test_parameters_refused_a_lock_are_written_once_it_is_let_go(fit_study):
    # Another connection holds the write lock for several of the storage's
    # lock-wait slices: the kept parameters are written when it lets go, not
    # dropped with the refused attempt.
    path, storage, study = fit_study
    study.optimize(objective, n_trials=1)
    trial = study.ask()
    objective(trial)
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    letting_go = threading.Timer(4 * study_steps.LOCK_WAIT_SLICE_SECONDS, holder.rollback)
    letting_go.start()
    try:
        storage.flush_params()
    finally:
        letting_go.join()
        holder.close()
    [running] = [t for t in read_fresh(path, "shared") if t.state == TrialState.RUNNING]
    assert running.params == trial.params and running.params
