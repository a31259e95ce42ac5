"""The trade store a fit's trials share with the factor: every run's closed
trades kept in it, its count never behind it, whichever thread ran last."""

import logging
import threading

import numpy as np
import optuna
import pandas as pd
import pytest

from fitting_doubles import DoubleFactor, FakeClassifier
from tarnwick.factors.technical import _fitting, _signal
from tarnwick.factors.technical._signal import TradeStore
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

BUDGET_SECONDS = 120.0
WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
SPLIT = "__get_train_test_split"


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=300, n_cointegrated_pairs=2, seed=5)


@pytest.fixture(autouse=True)
def _quiet_trials(package_logger):
    package_logger.setLevel(logging.WARNING)


class WrappedWalk(Factor):
    """A subclass whose walk calls the factor's own."""


setattr(WrappedWalk, WALK, lambda self, *args: getattr(Factor, WALK)(self, *args))


@pytest.mark.parametrize("factor_class", [Factor, WrappedWalk], ids=["factor", "subclass-wrapping-the-walk"])
def test_the_trials_trades_are_kept_in_the_factors_store(factor_class, frame):
    factor = factor_class("store", frame, 1440, [], True)
    add_best_trial(factor, TRADING_PARAMS)
    factor.fit(3)
    store = factor._finml_trades_store_dict
    assert isinstance(store, TradeStore) and len(store) > 0
    assert factor._finml_trades_count == len(store)
    assert factor._finml_train_trades_store_df is not None


# Enough bars that a walk's trades leave the engine in two batches (it steps at
# most 4,096 bars a batch): a run held at an entry past HELD_FROM_BAR has
# closed trades already.
LONG_BARS = 4800
HELD_FROM_BAR = 4400
TRIAL_PARAMS = {**TRADING_PARAMS, "size_of_rolling_windows": 90}


@pytest.fixture(scope="module")
def long_frame():
    return make_ohlcv_frame(n_securities=3, n_bars=LONG_BARS, n_cointegrated_pairs=1, seed=5)


def run_trial(factor, params):
    """One trial of a fit with ``params``, on the fit's copy of ``factor``."""
    trial = optuna.trial.FixedTrial(params)
    trial._trial_id = 1  # the trial number logged
    _fitting.FactorTrials(factor).run(trial)


def run_backtest(factor):
    factor.get_full_backtest_results()
    return factor._finml_train_trades_store_df, factor._finml_test_trades_store_df


def store_of_its_own(frame, run):
    """The trade store and what ``run`` returned, on a factor of its own."""
    alone = Factor("store", frame, 1440, [], True)
    returned = run(alone)
    return alone._finml_trades_store_dict.columns(), returned


def test_a_run_held_inside_its_walk_has_handed_none_of_its_trades_to_the_store_yet(long_frame, monkeypatch):
    """A fit's trial, on its copy of the factor, held at an entry late in its
    walk while the factor's backtest runs whole beside it: the backtest's
    trade tables hold none of the trial's trades, and the store they share
    holds each run's trades in one piece. The walks wrote into the shared
    store as they went, without the GIL: the backtest took the held trial's
    first trades for its own."""
    reached, released = threading.Event(), threading.Event()
    held_at = []
    failures = []

    def fit_trial():
        try:
            run_trial(factor, TRIAL_PARAMS)
        except BaseException as error:  # noqa: BLE001  (reported by the test)
            failures.append(error)
        finally:
            reached.set()  # a trial that ends unheld ends the wait too

    trial = threading.Thread(target=fit_trial, daemon=True)

    def entry_hooks(factor, window_source, times, store):
        def on_entry(first, second, bar, *window_and_hedge_ratios):
            if threading.current_thread() is trial and bar >= HELD_FROM_BAR and not held_at:
                held_at.append(bar)
                reached.set()
                assert released.wait(BUDGET_SECONDS), "the held walk was never released"
            return -1, True  # taken, without features

        return on_entry

    # Every walk asks at its entries, as with a classifier, on the walk's own thread.
    monkeypatch.setattr(_signal, "_entry_hooks", entry_hooks)
    factor = Factor("store", long_frame, 1440, [], True)
    add_best_trial(factor, TRADING_PARAMS)
    backtest_alone, tables_alone = store_of_its_own(long_frame, run_backtest)
    trial_alone, _ = store_of_its_own(long_frame, lambda alone: run_trial(alone, TRIAL_PARAMS))

    trial.start()
    try:
        assert reached.wait(BUDGET_SECONDS), "the trial never reached its walk's late entries"
        assert held_at, "the trial ended without an entry past bar %d: %r" % (HELD_FROM_BAR, failures)
        tables = run_backtest(factor)  # read before the trial's run records its own
    finally:
        released.set()
        trial.join(BUDGET_SECONDS)
    assert not trial.is_alive() and not failures, failures
    for table, alone in zip(tables, tables_alone):
        pd.testing.assert_frame_equal(table, alone)
    store = factor._finml_trades_store_dict
    np.testing.assert_equal(
        store.columns(), {name: np.concatenate([backtest_alone[name], trial_alone[name]]) for name in trial_alone})
    assert factor._finml_trades_count == len(store)


class HeldAfterItsWalk(Factor):
    """A trial held after its walk, in the fit's thread, until released."""


def test_a_trial_ending_after_another_threads_backtest_leaves_the_count_at_the_store(frame):
    reached, released = threading.Event(), threading.Event()

    def split_then_hold(self, *args):
        if not reached.is_set():
            reached.set()
            assert released.wait(BUDGET_SECONDS), "the held trial was never released"
        return getattr(Factor, SPLIT)(self, *args)

    setattr(HeldAfterItsWalk, SPLIT, split_then_hold)
    factor = HeldAfterItsWalk("store", frame, 1440, [], True)
    add_best_trial(factor, TRADING_PARAMS)
    failures = []

    def fit():
        try:
            factor.fit(1)
        except BaseException as error:  # noqa: BLE001  (reported by the test)
            failures.append(error)

    fitting = threading.Thread(target=fit)
    fitting.start()
    try:
        assert reached.wait(BUDGET_SECONDS), "the fit's trial never ran"
        factor.get_full_backtest_results()  # its trades land after the trial's
    finally:
        released.set()
        fitting.join(BUDGET_SECONDS)
    assert not fitting.is_alive() and not failures
    assert factor._finml_trades_count == len(factor._finml_trades_store_dict) > 0


def test_a_fit_trains_the_classifier_by_its_own_argument(tmp_path):
    classifier = FakeClassifier()
    factor = DoubleFactor(finML_optimal_entry_model=classifier)
    walk = getattr(DoubleFactor, WALK)

    def walk_as_another_fit_starts(self, *args):
        # Another thread's fit, with the classifier, starts meanwhile.
        factor._fit_finML = True
        return walk(self, *args)

    class Beside(DoubleFactor):
        pass

    setattr(Beside, WALK, walk_as_another_fit_starts)
    factor.__class__ = Beside
    factor.fit(1, 1, False)
    assert classifier.fit_kwargs is None
