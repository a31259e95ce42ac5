"""No trial stays RUNNING for ever: a fit killed at any moment leaves trials
that a later fit marks failed once the grace period is over, and a fit whose
end a second Ctrl-C cut short leaves trials that the next fit of this process
marks failed at once, on the fast storage path and on optuna's public one;
with no next fit, they lapse (their heartbeat stops itself) and the file can
be erased. A fit that a Ctrl-C stops as it starts leaves no heartbeat
beating."""

import contextlib
import datetime
import multiprocessing.connection
import os
import signal
import sqlite3
import threading
import time

import optuna
import pytest
from optuna.trial import TrialState

from ctrl_c_presses import (
    InterruptedAtItsFirstTake, ctrl_c_raising_keyboard_interrupt, interrupted_as_it_returns, interrupted_at_its_first_call)
from fitting_doubles import DoubleFactor, SlowDoubleFactor
from study_processes import STEM, load, start_python, wait_until
from tarnwick._common.private_names import expose_private_methods
from tarnwick._study import fit_of_this_process, heartbeat, reading, runner, storage_choice, worker_pool
from tarnwick._study.heartbeat import TrialHeartbeat
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting
from worker_pools import ready_workers, stop_kept_fit_workers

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


def heartbeat_threads():
    return [thread for thread in threading.enumerate() if thread.name == "study-heartbeat"]


def ctrl_c_lands_in(patch, places):
    """A further Ctrl-C lands at the first call of each place: as a parallel
    fit waits for its workers' replies, in the failing of a trial, in the
    stopping of the heartbeat."""
    if "wait" in places:
        waiting = multiprocessing.connection.wait
        patch.setattr(multiprocessing.connection, "wait", interrupted_at_its_first_call(waiting))
    if "fail" in places:
        patch.setattr(runner, "fail", interrupted_at_its_first_call(runner.fail))
    if "heartbeat" in places:
        patch.setattr(TrialHeartbeat, "stop", interrupted_at_its_first_call(TrialHeartbeat.stop))


# Where the further Ctrl-Cs land as the interrupted fit ends: in the failing of
# its trial, and then in the stopping of its heartbeat too.
CUT_SHORT = pytest.mark.parametrize(
    "cut_short", [("fail",), ("fail", "heartbeat")], ids=["failing", "failing-and-heartbeat"]
)


@CUT_SHORT
def test_a_trial_that_an_interrupted_fit_left_running_is_failed_by_the_next_fit_of_this_process(
    storage_path, monkeypatch, cut_short
):
    # Long enough that the grace sweep cannot be what fails it.
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    DoubleFactor().fit(1)
    with monkeypatch.context() as interrupts:
        ctrl_c_lands_in(interrupts, cut_short)
        with pytest.raises(KeyboardInterrupt):
            InterruptedInItsWalk().fit(1)
    # The fit's end fails what the cut failing left; cut before that too (in
    # the heartbeat's stop), the trial waits for the next fit of this process.
    left = TrialState.FAIL if cut_short == ("fail",) else TrialState.RUNNING
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, left]
    DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, TrialState.FAIL, TrialState.COMPLETE]
    assert heartbeat_threads() == []


@pytest.mark.parametrize("place", ["as the fit's record is listed", "as start_fit returns"])
def test_a_ctrl_c_as_a_fit_starts_leaves_its_record_ended_and_no_heartbeat_thread(monkeypatch, place):
    before = set(heartbeat_threads())  # those of ended fits may still be on their way out
    with monkeypatch.context() as ctrl_c:
        if place == "as start_fit returns":
            ctrl_c.setattr(runner, "start_fit", interrupted_as_it_returns(runner.start_fit))
        else:
            lock = fit_of_this_process._FITS_LOCK
            ctrl_c.setattr(fit_of_this_process, "_FITS_LOCK", InterruptedAtItsFirstTake(lock))
        with pytest.raises(KeyboardInterrupt):
            DoubleFactor().fit(1)
    # Beating on, unended, it would beat for the life of the process.
    assert set(heartbeat_threads()) <= before
    assert [fit for fit in fit_of_this_process._FITS if not fit.ended] == []
    DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE]


def erased(factor):
    """Whether the factor's study file is erased now; False while it is in use."""
    try:
        factor.erase_fit_memory()
    except Exception as error:  # noqa: BLE001 - only the refusal of a file in use
        if "IS IN USE" not in str(error):
            raise
        return False
    return not os.path.exists(STEM + ".db")


@CUT_SHORT
def test_a_parallel_fit_cut_short_cleans_up_after_itself_without_a_further_fit(monkeypatch, cut_short):
    # The first Ctrl-C lands as the fit waits for its workers, with a trial
    # in each and another queued; no fit follows. The heartbeat stops itself
    # and the workers are killed, so the trials left RUNNING lapse and the
    # erase goes through (the erase's reading of the grace is shortened too).
    monkeypatch.setattr(reading, "HEARTBEAT_GRACE_PERIOD_SECONDS", GRACE_SECONDS)
    monkeypatch.setattr(heartbeat, "HEARTBEAT_INTERVAL_SECONDS", 1)
    stop_kept_fit_workers()
    try:
        DoubleFactor().fit(1)
        ready_workers(2)  # each takes its trials at once
        with monkeypatch.context() as interrupts:
            ctrl_c_lands_in(interrupts, ("wait", *cut_short))
            with pytest.raises(KeyboardInterrupt):
                SlowDoubleFactor().fit(4, 2)
        # Failed by the fit's own end, unless a Ctrl-C cut that short too.
        assert (TrialState.RUNNING in [t.state for t in load().trials]) == ("heartbeat" in cut_short)
        wait_until(lambda: heartbeat_threads() == [] and worker_pool.POOL.workers == [])
        wait_until(lambda: erased(SlowDoubleFactor()))
    finally:
        stop_kept_fit_workers()


def ctrl_c_inside_optunas_ask(patch, presses=1):
    """Ctrl-C pressed ``presses`` times inside optuna's ask, once it has
    written the trial."""
    real_init = optuna.trial.Trial.__init__

    def ctrl_c_once_written(trial, *args, **kwargs):
        # The ask has written the trial, and sets it up.
        real_init(trial, *args, **kwargs)
        for _ in range(presses):
            signal.raise_signal(signal.SIGINT)

    patch.setattr(optuna.trial.Trial, "__init__", ctrl_c_once_written)


def test_a_ctrl_c_inside_optunas_ask_fails_the_trial_it_wrote(storage_path, monkeypatch):
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    DoubleFactor().fit(1)
    with monkeypatch.context() as ctrl_c, ctrl_c_raising_keyboard_interrupt():
        ctrl_c_inside_optunas_ask(ctrl_c)
        with pytest.raises(KeyboardInterrupt):
            DoubleFactor().fit(1)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE, TrialState.FAIL]


@pytest.mark.parametrize("raises, state", [(False, TrialState.COMPLETE), (True, TrialState.FAIL)],
                         ids=["a handler that counts them", "a handler that raises"])
def test_each_ctrl_c_held_inside_optunas_ask_reaches_the_users_own_handler(monkeypatch, raises, state):
    monkeypatch.setattr(heartbeat, "HEARTBEAT_GRACE_PERIOD_SECONDS", HOUR)
    pressed = []

    def users_handler(signum, frame):
        pressed.append(signum)
        if raises:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, users_handler)
    try:
        with monkeypatch.context() as ctrl_c:
            ctrl_c_inside_optunas_ask(ctrl_c, presses=2)
            with pytest.raises(KeyboardInterrupt) if raises else contextlib.nullcontext():
                DoubleFactor().fit(1)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert pressed == [signal.SIGINT] * 2
    assert [t.state for t in load().trials] == [state]
