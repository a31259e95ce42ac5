"""No trial stays RUNNING for ever: a fit killed at any moment leaves trials
that a later fit marks failed once the grace period is over, and a fit whose
end a second Ctrl-C cut short leaves trials that the next fit of this process
marks failed at once, on the fast storage path and on optuna's public one."""

import datetime
import os
import signal
import sqlite3
import threading
import time

import optuna
import pytest
from optuna.trial import TrialState

from fitting_doubles import DoubleFactor
from study_processes import STEM, load, start_python
from tarnwick._common.private_names import expose_private_methods
from tarnwick._study import heartbeat, runner, storage_choice
from tarnwick._study.heartbeat import TrialHeartbeat
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting

GRACE_SECONDS = 1

# A fit whose process is killed while the first parameter of its trial is drawn.
KILLED_WHILE_DRAWING = '''
import os
import signal
from fitting_doubles import DoubleFactor
from tarnwick._common.private_names import expose_private_methods


@expose_private_methods
class KilledWhileDrawing(DoubleFactor):
    def __get_trial_params_for_pairs_trading_serial_cointegration_factor(self, trial):
        trial.suggest_int("size_of_rolling_windows", 31, 100)
        os.kill(os.getpid(), signal.SIGKILL)


KilledWhileDrawing().fit(1)
'''


@pytest.fixture(autouse=True)
def _short_grace(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", GRACE_SECONDS)


@pytest.fixture(params=["fast", "public"])
def storage_path(request, monkeypatch):
    if request.param == "public":
        monkeypatch.setenv(storage_choice.STORAGE_SWITCH_VARIABLE, "public")
    else:
        monkeypatch.delenv(storage_choice.STORAGE_SWITCH_VARIABLE, raising=False)
    return request.param


def test_a_trial_killed_while_its_parameters_are_drawn_is_failed_after_the_grace_period(tmp_path, storage_path):
    DoubleFactor().fit(2)
    killed = start_python(KILLED_WHILE_DRAWING, tmp_path)
    killed.communicate(timeout=120)
    assert killed.returncode == -9
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 2 + [TrialState.RUNNING]
    time.sleep(GRACE_SECONDS + 1.5)
    DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 2 + [TrialState.FAIL, TrialState.COMPLETE]


def started_without_a_heartbeat(seconds_ago):
    """A running trial as earlier versions (or optuna's public storage, in the
    trial's first heartbeat interval) leave it: no heartbeat row."""
    with open_study_storage(os.path.abspath(STEM + ".db")) as storage:
        study = _fitting.create_or_load_study(DoubleFactor(), storage)
        with pytest.warns(UserWarning):
            trial = study.ask()
    started = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    with sqlite3.connect(STEM + ".db") as connection:
        assert connection.execute("SELECT count(*) FROM trial_heartbeats").fetchone() == (0,)
        connection.execute(
            "UPDATE trials SET datetime_start = ? WHERE trial_id = ?",
            (started.strftime("%Y-%m-%d %H:%M:%S.%f"), trial._trial_id),
        )
    connection.close()


# A grace period that no test outlasts: a trial started just now is kept
# however long the machine takes to open the study.
HOUR = 3600


@pytest.mark.parametrize("seconds_ago, state", [(2 * HOUR, TrialState.FAIL), (0, TrialState.RUNNING)])
def test_a_trial_that_never_beat_is_failed_by_its_start_time(storage_path, monkeypatch, seconds_ago, state):
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    started_without_a_heartbeat(seconds_ago)
    DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [state, TrialState.COMPLETE]


@expose_private_methods
class InterruptedInItsWalk(DoubleFactor):
    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(self, params, data, window):
        raise KeyboardInterrupt  # Ctrl-C


def interrupted_at_its_first_call(function):
    calls = []

    def first_call_interrupted(*args, **kwargs):
        if not calls:
            calls.append(args)
            raise KeyboardInterrupt  # a second Ctrl-C, a few milliseconds after the first
        return function(*args, **kwargs)

    return first_call_interrupted


def heartbeat_threads():
    return [thread for thread in threading.enumerate() if thread.name == "study-heartbeat"]


# Where the further Ctrl-Cs land as the interrupted fit ends: in the failing of
# its trial, and then in the stopping of its heartbeat too.
@pytest.mark.parametrize("cut_short", [("fail",), ("fail", "heartbeat")], ids=["failing", "failing-and-heartbeat"])
def test_a_trial_that_an_interrupted_fit_left_running_is_failed_by_the_next_fit_of_this_process(
    storage_path, monkeypatch, cut_short
):
    # Long enough that the grace sweep cannot be what fails it.
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    DoubleFactor().fit(1)
    with monkeypatch.context() as interrupts:
        if "fail" in cut_short:
            interrupts.setattr(runner, "fail", interrupted_at_its_first_call(runner.fail))
        if "heartbeat" in cut_short:
            interrupts.setattr(TrialHeartbeat, "stop", interrupted_at_its_first_call(TrialHeartbeat.stop))
        with pytest.raises(KeyboardInterrupt):
            InterruptedInItsWalk().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, TrialState.RUNNING]
    DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, TrialState.FAIL, TrialState.COMPLETE]
    assert heartbeat_threads() == []


def test_a_ctrl_c_inside_optunas_ask_fails_the_trial_it_wrote(storage_path, monkeypatch):
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    DoubleFactor().fit(1)
    real_init = optuna.trial.Trial.__init__

    def ctrl_c_once_written(trial, *args, **kwargs):
        # The ask has written the trial, and sets it up.
        real_init(trial, *args, **kwargs)
        signal.raise_signal(signal.SIGINT)

    with monkeypatch.context() as ctrl_c:
        ctrl_c.setattr(optuna.trial.Trial, "__init__", ctrl_c_once_written)
        with pytest.raises(KeyboardInterrupt):
            DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, TrialState.FAIL]
