"""The trade store a fit's trials share with the factor: every run's closed
trades kept in it, its count never behind it, whichever thread ran last."""

import logging
import threading

import pytest

from fitting_doubles import DoubleFactor, FakeClassifier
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
