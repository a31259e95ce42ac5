"""One factor object used from two threads: a fit beside the live calls
(update, predict, the best-parameter backtest, a pickle) or beside another
fit, and the live calls beside each other.

The first call is held inside a walk, just after the walk made its fresh
per-pair state (the engine's walk state of that run), until the second call,
made meanwhile from another thread, has ended or waits for the factor. Both
walks used to share that state: walked twice it gave other positions (and two
walks in the engine at once crashed the process), a trial that saw update()
add a bar failed or left the positions a row short, and a pickle dropped the
bars update() had added.

A fit's trials score the bars the factor held when the fit started; the live
calls go on beside a fit without waiting for it, and wait for each other;
after the fit, predict() follows the study's best parameters.

The last case runs a live loop beside repeated fits in a child process, so
that a crash fails the test rather than ending the run."""

import logging
import pickle
import subprocess
import threading
from dataclasses import dataclass

import numpy as np
import pytest

from study_processes import PROCESS_SECONDS, start_python
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

# A guard against a hang only; below PROCESS_SECONDS, so that a child process's
# own check fails first, saying what it waited for.
BUDGET_SECONDS = 300.0
N_BARS = 300
UNIVERSE = "shared"
# A fit's sampler draws by the number of its first trial: after this many
# trials told by hand, the first trial of a fit enters on these bars.
TOLD_TRIALS = 17
RUN = "__run_pairs_trading_serial_cointegration_factor"
RESET = "__intialize_pairs_trading_data_structures_factor_specific_data_structures"
# The factor keeps its lock under this name, made on first use: a factor that
# finds one there takes it instead.
LOCK = "_calls_lock"
BAR_ARRAYS = (
    "_data_datetime_array",
    "_data_matrix",
    "_close_columns_only_data_matrix_array",
    "_raw_positions_matrix_array",
)


@pytest.fixture(scope="module")
def frame():
    """Bars on which the fits' first trials trade; one more to update with."""
    return make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 1, n_cointegrated_pairs=2, seed=5)


@pytest.fixture(autouse=True)
def _quiet_trials(package_logger):
    package_logger.setLevel(logging.WARNING)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


class Hold:
    """Holds one thread the first time its factor calls ``here()`` (the fit
    cases: in its first walk, just after the walk made its per-pair state),
    until released."""

    def __init__(self):
        self.thread = None
        self.reached = threading.Event()
        self.released = threading.Event()

    def here(self):
        if threading.current_thread() is self.thread and not self.reached.is_set():
            self.reached.set()
            assert self.released.wait(BUDGET_SECONDS), "the held walk was never released"


class ToldLock:
    """A re-entrant lock that tells, through ``on_wait``, when a thread finds
    it taken by another and waits."""

    def __init__(self, on_wait):
        self._lock = threading.RLock()
        self._on_wait = on_wait

    def acquire(self, blocking=True, timeout=-1):
        if self._lock.acquire(blocking=False):
            return True
        self._on_wait()
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()

    def _is_owned(self):
        return self._lock._is_owned()

    __enter__ = acquire

    def __exit__(self, *exc_info):
        self.release()


@dataclass
class TrialRun:
    number: int
    bars_at_start: int
    bars_at_end: int
    params: dict
    score: float


class HeldFactor(Factor):
    """The factor with a Hold in its walks (``hold``) and a record of what
    each trial's run saw (``trial_runs``)."""


def _reset_then_hold(self, size_of_rolling_windows):
    getattr(Factor, RESET)(self, size_of_rolling_windows)
    self.hold.here()


def _recorded_run(self, trial, is_optimising=True, optimal_params=None, use_finML_if_ready=True):
    bars_at_start = self._datetime_length
    outcome = getattr(Factor, RUN)(self, trial, is_optimising, optimal_params, use_finML_if_ready)
    if trial is not None:
        self.trial_runs.append(
            TrialRun(trial.number, bars_at_start, self._datetime_length, dict(trial.params), outcome))
    return outcome


setattr(HeldFactor, RESET, _reset_then_hold)
setattr(HeldFactor, RUN, _recorded_run)


def held_factor(frame, on_wait):
    factor = HeldFactor(UNIVERSE, frame.iloc[:N_BARS], 1440, [], True)
    factor.hold = Hold()
    factor.trial_runs = []
    factor.__dict__[LOCK] = ToldLock(on_wait)
    trials_told_by_hand(factor, TOLD_TRIALS)
    return factor


def trials_told_by_hand(factor, count):
    """``count`` trials in the factor's study, each beaten by any trial of a fit."""
    add_best_trial(factor, value=-1e9)
    with open_study_storage(_fitting.study_database_path(factor)) as storage:
        study = _fitting.create_or_load_study(factor, storage)
        study.add_trials(study.trials * (count - 1))


def fresh_factor(frame, bars):
    return Factor(UNIVERSE, frame.iloc[:bars], 1440, [], True)


def fresh_score(frame, bars, params):
    """The train score of ``params`` on the first ``bars`` bars, on a factor of its own."""
    factor = fresh_factor(frame, bars)
    results = getattr(factor, RUN)(None, False, params, False)
    return results.get_objective_score(objective=factor._objective)


@dataclass
class Before:
    """Factors of their own, before the calls: the first prediction and the
    backtest's train score on the bars the fit starts with, and a factor
    built on those bars and the bar the calls add."""

    weights: np.ndarray
    score: float
    updated: Factor

    @classmethod
    def of(cls, frame):
        fresh = fresh_factor(frame, N_BARS)
        weights = fresh.predict(return_arrays=True)
        score = fresh.get_full_backtest_results().get_objective_score(objective=fresh._objective)
        return cls(weights, score, fresh_factor(frame, N_BARS + 1))


def bar_rows(factor):
    return {name: len(getattr(factor, name)) for name in BAR_ARRAYS}


def assert_one_row_per_bar(factor):
    assert bar_rows(factor) == dict.fromkeys(BAR_ARRAYS, factor._datetime_length)


# The calls, each given the factor and the frame; what they return is checked below.


def fit_once(factor, frame):
    factor.fit(1)


def predict_after_a_backtest(factor, frame):
    # The factor's first prediction: a backtest on every bar, then a step.
    return factor.predict(return_arrays=True)


def update(factor, frame):
    factor.update(zone_less(frame.iloc[N_BARS : N_BARS + 1]))


def update_then_predict(factor, frame):
    update(factor, frame)
    return factor.predict(return_arrays=True)


def backtest(factor, frame):
    return factor.get_full_backtest_results().get_objective_score(objective=factor._objective)


def update_then_pickle(factor, frame):
    update(factor, frame)
    return pickle.dumps(factor)


# What a call made while the fit was held gives: that of the bars held then,
# with the best parameters of the study then, as a factor of its own gives it.


def _first_prediction_of_the_fit_start_bars(before, weights):
    np.testing.assert_array_equal(weights, before.weights)


def _backtest_of_the_fit_start_bars(before, score):
    assert score == before.score


def _pickle_of_the_updated_bars(before, blob):
    loaded = pickle.loads(blob)
    assert loaded._datetime_length == N_BARS + 1
    assert_one_row_per_bar(loaded)
    np.testing.assert_array_equal(loaded._data_datetime_array, before.updated._data_datetime_array)
    np.testing.assert_array_equal(loaded._data_matrix, before.updated._data_matrix)


def _nothing_to_check(before, returned):
    pass


# (first call, second call, whether the second waits for the first, checks
# of what the first and the second returned)
CASES = {
    "fit, predict with its backtest": (
        fit_once, predict_after_a_backtest, False, _nothing_to_check, _first_prediction_of_the_fit_start_bars),
    "fit, update and predict": (fit_once, update_then_predict, False, _nothing_to_check, _nothing_to_check),
    "fit, update": (fit_once, update, False, _nothing_to_check, _nothing_to_check),
    "fit, backtest": (fit_once, backtest, False, _nothing_to_check, _backtest_of_the_fit_start_bars),
    "fit, update and pickle": (fit_once, update_then_pickle, False, _nothing_to_check, _pickle_of_the_updated_bars),
    "fit, fit": (fit_once, fit_once, False, _nothing_to_check, _nothing_to_check),
    "predict with its backtest, update": (
        predict_after_a_backtest, update, True, _first_prediction_of_the_fit_start_bars, _nothing_to_check),
    "backtest, update": (backtest, update, True, _backtest_of_the_fit_start_bars, _nothing_to_check),
}


def calls_in_two_threads(factor, frame, first, second, settled):
    """``first`` in a thread of its own, held in its first walk; ``second``
    in another, started meanwhile. The first is released once the second
    has ended or waits for the factor (``settled``). Returns each call's
    outcome, and whether the second had ended by then."""
    outcomes = {}

    def call(name, action, ended):
        try:
            outcomes[name] = ("returned", action(factor, frame))
        except BaseException as error:  # noqa: BLE001 - the test fails on it below
            outcomes[name] = ("raised", error)
        finally:
            ended.set()

    hold = factor.hold
    # Daemons: a call stuck for good fails the test, not the end of the run.
    threads = [
        # A first call that ends before its walk sets ``reached`` too, so the wait ends.
        threading.Thread(target=call, args=("first", first, hold.reached), daemon=True),
        threading.Thread(target=call, args=("second", second, settled), daemon=True),
    ]
    hold.thread = threads[0]
    threads[0].start()
    try:
        assert hold.reached.wait(BUDGET_SECONDS), "the first call never reached its walk"
        assert "first" not in outcomes, "the first call ended before its walk: %r" % (outcomes["first"],)
        threads[1].start()
        assert settled.wait(BUDGET_SECONDS), "the second call neither ended nor waited for the factor"
        second_ended_while_held = "second" in outcomes
    finally:
        hold.released.set()
        for thread in threads:
            if thread.ident is not None:
                thread.join(BUDGET_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a call never ended"
    return outcomes, second_ended_while_held


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_call_beside_another_threads_call_on_the_same_factor(frame, case):
    first, second, second_waits, check_first, check_second = CASES[case]
    settled = threading.Event()
    factor = held_factor(frame, on_wait=settled.set)
    before = Before.of(frame)

    outcomes, second_ended_while_held = calls_in_two_threads(factor, frame, first, second, settled)

    assert {name: kind for name, (kind, _) in outcomes.items()} == {"first": "returned", "second": "returned"}, (
        outcomes)
    if second_waits:
        assert not second_ended_while_held, "the second call went on inside the first one's walk"
    else:
        assert second_ended_while_held, "the second call waited for the held fit"
    assert_one_row_per_bar(factor)
    check_first(before, outcomes["first"][1])
    check_second(before, outcomes["second"][1])

    # Every trial scored the bars held when its fit started, as a factor of
    # its own scores its parameters on them.
    assert sorted(run.number for run in factor.trial_runs) == list(
        range(TOLD_TRIALS, TOLD_TRIALS + [first, second].count(fit_once)))
    for run in factor.trial_runs:
        assert (run.bars_at_start, run.bars_at_end) == (N_BARS, N_BARS), "a trial saw bars added after its fit began"
        scored_alone = fresh_score(frame, N_BARS, run.params)
        assert run.score == scored_alone, "trial %d scored %r, a factor of its own %r" % (
            run.number, run.score, scored_alone)
    held_trials = [run for run in factor.trial_runs if run.number == TOLD_TRIALS]
    assert all(run.score != 0.0 for run in held_trials), "the held fit's trial must trade"

    # After the fit, predictions follow the study's best parameters, as a
    # factor built on the same bars predicts them: on 300 or 301 bars both
    # bound the z-score windows alike.
    bars = factor._datetime_length
    fresh = fresh_factor(frame, bars)
    assert fresh._MAX_ZSCORE_ROLLING_WINDOW == factor._MAX_ZSCORE_ROLLING_WINDOW
    np.testing.assert_array_equal(factor.predict(return_arrays=True), fresh.predict(return_arrays=True))
    assert_one_row_per_bar(factor)


# Two live calls, the first held inside the change it makes rather than in a
# walk (where the backtest's own hold of the lock made the second wait
# anyway). A second predict() went on beside a first held in its step: it ran
# a backtest of its own and stepped the per-pair state too, and the trade
# store ended with the trades of two backtests. A pickle beside an update()
# held half-way took the new bar times with the old data rows.

STEP = "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor"


class HeldInItsStep(Factor):
    """The factor held in predict()'s live step, before the step reads the per-pair state."""


def _hold_then_step(self, *args):
    self.hold.here()
    return getattr(Factor, STEP)(self, *args)


setattr(HeldInItsStep, STEP, _hold_then_step)


class HeldInItsUpdate(Factor):
    """The factor held in update() with the bar times replaced and the data matrix not yet."""

    def __setattr__(self, name, value):
        if name == "_data_matrix" and "hold" in self.__dict__:
            self.hold.here()
        super().__setattr__(name, value)


def with_hold(factor, on_wait):
    factor.hold = Hold()
    factor.__dict__[LOCK] = ToldLock(on_wait)
    return factor


def held_in_its_step(frame, on_wait):
    factor = HeldInItsStep(UNIVERSE, frame.iloc[:N_BARS], 1440, [], True)
    add_best_trial(factor)
    return with_hold(factor, on_wait)


def held_in_its_update(frame, on_wait):
    # Built a bar short and given it by update(): its pickle carries the bars update() added.
    factor = HeldInItsUpdate(UNIVERSE, frame.iloc[: N_BARS - 1], 1440, [], True)
    factor.update(zone_less(frame.iloc[N_BARS - 1 : N_BARS]))
    return with_hold(factor, on_wait)


def pickle_it(factor, frame):
    return pickle.dumps(factor)


def _as_one_thread_predicting_twice(frame, factor, first, second):
    alone = fresh_factor(frame, N_BARS)
    for weights in (first, second):
        np.testing.assert_array_equal(weights, alone.predict(return_arrays=True))
    np.testing.assert_equal(factor._finml_trades_store_dict.columns(), alone._finml_trades_store_dict.columns())
    assert factor._finml_trades_count == alone._finml_trades_count


def _a_pickle_of_the_updated_bars(frame, factor, first, blob):
    _pickle_of_the_updated_bars(Before(None, None, fresh_factor(frame, N_BARS + 1)), blob)


# (the factor, held where, first call, second call, check of the factor and what each returned)
LIVE_CASES = {
    "predict held in its step, predict": (
        held_in_its_step, predict_after_a_backtest, predict_after_a_backtest, _as_one_thread_predicting_twice),
    "update held half-way, pickle": (held_in_its_update, update, pickle_it, _a_pickle_of_the_updated_bars),
}


@pytest.mark.parametrize("case", LIVE_CASES, ids=list(LIVE_CASES))
def test_a_live_call_waits_for_another_threads_call_held_inside_its_change(frame, case):
    held_factor_of, first, second, check = LIVE_CASES[case]
    settled = threading.Event()
    factor = held_factor_of(frame, settled.set)

    outcomes, second_ended_while_held = calls_in_two_threads(factor, frame, first, second, settled)

    assert {name: kind for name, (kind, _) in outcomes.items()} == {"first": "returned", "second": "returned"}, (
        outcomes)
    assert_one_row_per_bar(factor)
    check(frame, factor, outcomes["first"][1], outcomes["second"][1])
    assert not second_ended_while_held, "the second call went on inside the first one's change"


LIVE_LOOP_BESIDE_FITS = """
import logging
import threading
import traceback

import numpy as np
import pandas as pd

from tarnwick.utils.results import brummage

# Results tables get an empty benchmark series instead of a download.
brummage.download_benchmark_close = lambda start, end: pd.Series(
    [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64)

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame

N_BARS, NEW_BARS, MOST_FITS, BUDGET_SECONDS = %d, %d, %d, %r
BAR_ARRAYS = %r
logging.getLogger(" ").setLevel(logging.ERROR)
frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + NEW_BARS, n_cointegrated_pairs=2, seed=5)
new_bars = frame.iloc[N_BARS:].set_axis(frame.index[N_BARS:].tz_convert("UTC").tz_localize(None))
# Fitted, then live; the refits in another thread.
factor = Factor("live", frame.iloc[:N_BARS], 1440, [], True)
factor.fit(1)
factor.predict()
start = threading.Barrier(2, timeout=BUDGET_SECONDS)
live_ended = threading.Event()
failed = []


def live():
    start.wait()
    try:
        for bar in range(NEW_BARS):
            factor.update(new_bars.iloc[bar : bar + 1])
            factor.predict()
    finally:
        live_ended.set()


def fits():
    # Fits one after another while the live loop runs: at least one, at most MOST_FITS.
    start.wait()
    for _ in range(MOST_FITS):
        factor.fit(1)
        if live_ended.is_set():
            break


def run(loop):
    try:
        loop()
    except BaseException:
        traceback.print_exc()
        failed.append(loop.__name__)


threads = [threading.Thread(target=run, args=(loop,)) for loop in (live, fits)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(BUDGET_SECONDS)
assert not any(thread.is_alive() for thread in threads), "a loop never ended"
assert not failed, failed
rows = {name: len(getattr(factor, name)) for name in BAR_ARRAYS}
assert rows == dict.fromkeys(BAR_ARRAYS, N_BARS + NEW_BARS) and factor._datetime_length == N_BARS + NEW_BARS, rows
# The live factor, once the fits have ended, predicts what the same loop run
# in one thread predicts with the same study. (One built on all the bars
# bounds the z-score windows at half of them, not half the constructor's.)
alone = Factor("live", frame.iloc[:N_BARS], 1440, [], True)
alone.update(new_bars)
weights = factor.predict(return_arrays=True)
np.testing.assert_array_equal(weights, alone.predict(return_arrays=True))
print("ok")
"""


def test_a_live_loop_beside_fits_of_the_same_factor_in_a_child_process(tmp_path):
    """One thread updates the factor bar by bar and predicts after each bar
    while another fits it again and again. Two walks in the engine on one
    walk state used to end the process (SIGSEGV, or glibc's "double free or
    corruption"), hence the child process."""
    script = LIVE_LOOP_BESIDE_FITS % (480, 120, 200, BUDGET_SECONDS, BAR_ARRAYS)
    process = start_python(script, cwd=tmp_path)
    try:
        out, err = process.communicate(timeout=PROCESS_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    assert process.returncode == 0, err[-3000:]
    assert "Traceback" not in err, err[-3000:]
    assert "Inconsistent parameter values" not in out + err
    assert out.split() == ["ok"]
