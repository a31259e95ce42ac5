"""predict() after the factor's own fits: the stored weights are returned only
while the parameters they were computed with are still the best; otherwise
the same object gives what a factor built afresh on the same study and bars
gives. And the per-pair state a live step continues is the last step's,
whatever walks (trials, backtests) ran on the object in between."""

import logging

import numpy as np
import pytest

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

N_BARS = 300


@pytest.fixture(scope="module")
def bars():
    """Bars and trial counts whose best parameters trade on the newest bar
    after one fit and not after the other, so stale weights show."""
    return make_ohlcv_frame(n_securities=3, n_bars=N_BARS, n_cointegrated_pairs=1, seed=9)


@pytest.fixture(scope="module")
def frame():
    """Bars on which TRADING_PARAMS trade often, one more to update with."""
    return make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 3, n_cointegrated_pairs=2, seed=5)


@pytest.fixture(autouse=True)
def _quiet_trials(package_logger):
    package_logger.setLevel(logging.WARNING)


class CountingFactor(Factor):
    def get_full_backtest_results(self):
        self.backtests = getattr(self, "backtests", 0) + 1
        return super().get_full_backtest_results()


def new_factor(frame):
    return CountingFactor("refit", frame, 1440, [], True)


def fresh_weights(frame):
    return new_factor(frame).predict(return_arrays=True)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def _erase_then_fit_fewer(factor):
    factor.erase_fit_memory()
    factor.fit(2)


def _fit_more(factor):
    factor.fit(6)


@pytest.mark.parametrize(
    "first_fits, refit, with_backtest",
    [
        ((6, 6), _erase_then_fit_fewer, False),
        ((6,), _fit_more, False),
        ((6,), _fit_more, True),  # a backtest in between runs with the new parameters
    ],
    ids=["erase-then-fewer-trials", "more-trials", "more-trials-backtest-between"],
)
def test_after_a_fit_the_same_object_gives_what_a_fresh_factor_gives(bars, first_fits, refit, with_backtest):
    factor = new_factor(bars)
    for trials in first_fits:
        factor.fit(trials)
    before = factor.predict(return_arrays=True)
    np.testing.assert_array_equal(before, fresh_weights(bars))
    first_best = dict(factor._factor_best_params_dict)

    refit(factor)
    if with_backtest:
        factor.get_full_backtest_results()
    assert factor._factor_best_params_dict != first_best, "the refit must find other best parameters"
    after = factor.predict(return_arrays=True)
    expected = fresh_weights(bars)
    assert not np.array_equal(expected, before), "the new best parameters must give other weights"
    np.testing.assert_array_equal(after, expected)
    assert factor._last_updated_positions_params == factor._factor_best_params_dict


def test_a_load_that_finds_other_best_parameters_reruns(frame):
    bars = frame.iloc[:N_BARS]
    factor = new_factor(bars)
    add_best_trial(factor, value=1.0)
    factor.predict()
    other = dict(TRADING_PARAMS, size_of_rolling_windows=80)
    add_best_trial(factor, other, value=2.0)  # as another process's fit
    factor.get_full_backtest_results()  # loads the new best
    assert factor._factor_best_params_dict == other
    np.testing.assert_array_equal(factor.predict(return_arrays=True), fresh_weights(bars))


@pytest.mark.parametrize(
    "between",
    [lambda factor: factor.erase_fit_memory(), lambda factor: factor.fit(2)],
    ids=["erase-alone", "fit-keeping-the-best"],
)
def test_same_parameters_and_no_new_bar_keep_the_stored_weights(frame, between):
    factor = new_factor(frame.iloc[:N_BARS])
    add_best_trial(factor)  # a score no trial of the fit reaches
    weights = factor.predict(return_arrays=True)
    backtests = factor.backtests

    between(factor)
    assert factor._factor_best_params_dict == TRADING_PARAMS
    assert factor.predict(return_arrays=True) is weights
    assert factor.backtests == backtests


@pytest.mark.parametrize(
    "between",
    [lambda factor: factor.get_full_backtest_results(), lambda factor: factor.fit(2)],
    ids=["backtest", "fit-keeping-the-best"],
)
def test_a_live_step_continues_the_last_step_whatever_walked_in_between(frame, between):
    """With a rerun threshold beyond the new bar, predict steps once on the
    state its last step left: the walks of a backtest or of a fit's trials
    on the same object must not become that state."""
    one_more_bar = zone_less(frame.iloc[N_BARS : N_BARS + 1])

    def steps(walk_between):
        factor = new_factor(frame.iloc[:N_BARS])
        factor.predict()
        if walk_between:
            between(factor)
        factor.update(one_more_bar)
        weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=10**9)
        return weights, factor._pairs_walk_state.pair_state()

    factor = new_factor(frame.iloc[:N_BARS])
    add_best_trial(factor)
    weights, pair_state = steps(walk_between=False)
    walked_weights, walked_pair_state = steps(walk_between=True)
    np.testing.assert_array_equal(walked_weights, weights)
    assert walked_pair_state.keys() == pair_state.keys()
    for column in pair_state:
        np.testing.assert_array_equal(walked_pair_state[column], pair_state[column], err_msg=column)
