"""update() appends bars and leaves two values as the constructor's bars set
them: the z-score window's upper bound (half the constructor's bar count)
and the slippage estimates. Given every bar the constructor would make, an
updated factor holds the bars of a factor built on all of them, yet bounds
its pairs' z-score windows lower: where a window lies between the two bounds
its weights differ, and a factor built on all the bars and given the
constructor's bound predicts the updated factor's weights."""

import logging

import numpy as np
import pytest

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

N_BARS = 260  # the constructor's bound: 130 bars
NEW_BARS = 300  # all the bars' bound: 280 bars


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=N_BARS + NEW_BARS, n_cointegrated_pairs=2, seed=3)


@pytest.fixture(autouse=True)
def _quiet_backtests(package_logger):
    package_logger.setLevel(logging.WARNING)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


@pytest.mark.parametrize("multiplier, as_built_on_all_bars", [
    (0.01, True),  # every window is the 30-bar floor, within both bounds
    (8.0, False),  # windows of 8 half-lives, some between the bounds
], ids=["windows-within-both-bounds", "windows-between-the-bounds"])
def test_an_updated_factor_keeps_the_constructors_zscore_window_bound(frame, multiplier, as_built_on_all_bars):
    params = dict(TRADING_PARAMS, zscore_halflife_multiplier=multiplier)
    updated = Factor("bounds", frame.iloc[:N_BARS], 1440, [], True)
    add_best_trial(updated, params)
    slippage = updated._estimated_proportional_slippage_array.copy()
    updated.update(zone_less(frame.iloc[N_BARS:]))
    whole = Factor("bounds", frame, 1440, [], True)
    np.testing.assert_array_equal(updated._data_matrix, whole._data_matrix)  # the same bars

    assert updated._MAX_ZSCORE_ROLLING_WINDOW == N_BARS // 2
    assert whole._MAX_ZSCORE_ROLLING_WINDOW == (N_BARS + NEW_BARS) // 2
    np.testing.assert_array_equal(updated._estimated_proportional_slippage_array, slippage)
    weights = updated.predict(return_arrays=True)
    assert np.array_equal(weights, whole.predict(return_arrays=True)) == as_built_on_all_bars

    # The bound alone makes the difference: the slippage estimates do not reach the weights.
    bounded = Factor("bounds", frame, 1440, [], True)
    bounded._MAX_ZSCORE_ROLLING_WINDOW = N_BARS // 2
    np.testing.assert_array_equal(bounded.predict(return_arrays=True), weights)
