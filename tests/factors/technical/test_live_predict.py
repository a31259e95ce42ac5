"""Live prediction: lazy load of the best parameters, staleness reruns, the one-bar
live step that continues the per-pair state, and the four output forms."""

import os
import pickle

import numpy as np
import pandas as pd
import pytest

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
N_BARS = 300  # even: the z-score cap (half the bar count) is the same with one bar more



pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")


@pytest.fixture(scope="module")
def full_frame():
    return make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 3, n_cointegrated_pairs=2, seed=5)


class CountingFactor(Factor):
    def get_full_backtest_results(self):
        self.backtests = getattr(self, "backtests", 0) + 1
        return super().get_full_backtest_results()


def new_factor(frame, cls=CountingFactor):
    return cls("live", frame, 1440, [], True)  # weekday bars, as generated



def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


@pytest.fixture
def backtests(monkeypatch):
    """Every factor whose backtest ran, once per run, whatever its class
    (an unpickled factor is the package's own)."""
    ran = []
    backtest = Factor.get_full_backtest_results

    def counted(self):
        ran.append(self)
        return backtest(self)

    monkeypatch.setattr(Factor, "get_full_backtest_results", counted)
    return ran


@pytest.mark.parametrize("made", ["new", "unpickled"])
def test_first_call_loads_backtests_once_and_steps(full_frame, backtests, made):
    """A factor without best parameters (a new process's, or one just
    unpickled) loads them and backtests every bar up to the newest: that run
    is already as fresh as a staleness rerun, so it runs once."""
    factor = new_factor(full_frame.iloc[:N_BARS], Factor)
    add_best_trial(factor)
    if made == "unpickled":
        factor.predict()
        factor.update(zone_less(full_frame.iloc[N_BARS : N_BARS + 1]))
        expected = factor.predict(return_arrays=True)  # a rerun, then the step
        factor = pickle.loads(pickle.dumps(factor))
    table = factor.predict()

    assert factor._factor_best_params_dict == TRADING_PARAMS
    assert sum(ran is factor for ran in backtests) == 1
    if made == "unpickled":
        np.testing.assert_array_equal(table.iloc[:, 0].to_numpy(), expected)
    newest = factor._data_datetime_array[-1]
    assert factor._last_updated_positions_time == newest and factor.current_time == newest
    assert list(table.index) == factor._securities_names_list
    assert list(table.columns) == [pd.Timestamp(newest)] and table.dtypes.iloc[0] == np.float64
    total = np.abs(table.iloc[:, 0]).sum()
    assert total == pytest.approx(1.0) or total == 0.0


def test_live_step_continues_the_walk_one_bar_beyond_the_data(full_frame):
    """The step on the newest window equals the walk's next row on one bar more."""
    live = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(live)
    longer = new_factor(full_frame.iloc[: N_BARS + 1])
    window = TRADING_PARAMS["size_of_rolling_windows"]
    walked = getattr(longer, WALK)(TRADING_PARAMS, longer._data_matrix, window)

    weights = live.predict(return_arrays=True)
    np.testing.assert_array_equal(live._current_positions_array, walked[N_BARS])
    gross = np.abs(walked[N_BARS]).sum()
    np.testing.assert_array_equal(weights, walked[N_BARS] / gross if gross else walked[N_BARS])
    # The trades closed by the step are the longer walk's trades; the store
    # also holds the backtest's trades before them.
    walk_trades = [dict(longer._finml_trades_store_dict[k]) for k in range(len(longer._finml_trades_store_dict))]
    live_trades = [dict(live._finml_trades_store_dict[k]) for k in range(len(live._finml_trades_store_dict))]
    assert len(walk_trades) > 0, "the parameters must trade on the generated pairs"
    assert live_trades[-len(walk_trades):] == walk_trades


def test_no_new_bar_returns_the_stored_weights_without_rerun(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor)
    first = factor.predict(return_arrays=True)
    again = factor.predict(return_arrays=True)
    assert again is first and factor.backtests == 1


def test_update_then_predict_steps_on_the_new_bar(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor)
    factor.predict()
    factor.update(zone_less(full_frame.iloc[N_BARS : N_BARS + 1]))

    # A threshold beyond the new bar: the live step alone.
    factor.predict(number_of_minutes_away_before_needing_to_rerun=10**9)
    assert factor.backtests == 1
    assert factor._last_updated_positions_time == factor._data_datetime_array[-1]

    factor.update(zone_less(full_frame.iloc[N_BARS + 1 : N_BARS + 2]))
    table = factor.predict()  # one day is past the default five minutes: rerun, then step
    assert factor.backtests == 2
    assert list(table.columns) == [pd.Timestamp(factor._data_datetime_array[-1])]


def test_output_forms(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    factor._factor_best_params_dict = dict(TRADING_PARAMS)
    weights = np.array([0.5, -0.25, 0.0, 0.25])
    factor._last_updated_positions_weight_array = weights
    factor._last_updated_positions_time = factor._data_datetime_array[-1]  # nothing new
    factor.current_time = factor._data_datetime_array[-1]
    closes = factor._close_columns_only_data_matrix_array[-1]
    names = factor._securities_names_list

    np.testing.assert_array_equal(factor.predict(True), weights)
    table = factor.predict(False)
    assert list(table.index) == names
    np.testing.assert_array_equal(table.iloc[:, 0].to_numpy(), weights)

    scaled = weights * 50_000.0 * 0.75 / closes  # three of four securities are traded
    np.testing.assert_allclose(factor.predict(True, True, 50_000.0), scaled, rtol=0, atol=0)
    np.testing.assert_array_equal(factor.predict(False, True, 50_000.0).iloc[:, 0].to_numpy(), scaled)

    factor._scale_equity_to_traded_securities = False
    np.testing.assert_array_equal(factor.predict(True, True, 50_000.0), weights * 50_000.0)


def test_stored_weights_cannot_be_changed_through_a_result(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor)
    weights = factor.predict(return_arrays=True)
    with pytest.raises(ValueError):
        weights *= 2.0
    assert factor.predict(return_arrays=True) is weights


@pytest.mark.parametrize(
    "weights, close, message",
    [
        ([0.5, 0.0, -0.5, 0.0], np.nan, None),            # no weight: the close does not matter
        ([0.5, -0.5, 0.0, 0.0], np.nan, "SEC01"),
        ([0.5, 0.0, -0.5, 0.0], 0.0, None),
        ([0.5, 0.5, -0.5, 0.0], 0.0, "SEC01"),
        ([0.5, np.nan, -0.5, 0.0], 10.0, "SEC01"),        # a non-finite weight
    ],
)
def test_positions_need_a_finite_positive_close_where_weighted(full_frame, weights, close, message):
    factor = new_factor(full_frame.iloc[:N_BARS])
    factor._factor_best_params_dict = dict(TRADING_PARAMS)
    factor._last_updated_positions_weight_array = np.array(weights)
    factor._last_updated_positions_time = factor._data_datetime_array[-1]
    factor._close_columns_only_data_matrix_array[-1, 1] = close
    if message is None:
        positions = factor.predict(True, True)
        assert np.isfinite(positions).all() and positions[1] == 0.0
    else:
        with pytest.raises(Exception, match=message):
            factor.predict(True, True)


def test_missing_study_leaves_no_file_and_no_parameters(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    with pytest.raises(KeyError):
        factor.predict()
    assert factor._factor_best_params_dict is None
    assert not os.path.exists(_fitting.study_file_name(factor))


def test_window_larger_than_the_bars_is_a_clear_error(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor, dict(TRADING_PARAMS, size_of_rolling_windows=N_BARS + 50))
    with pytest.raises(Exception, match="size_of_rolling_windows"):
        factor.predict()


def test_call_forms(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    with pytest.raises(TypeError):
        factor.predict(False, False, 1.0, 5, 1)
    with pytest.raises(TypeError):
        factor.predict(equity=1.0)
    with pytest.raises(TypeError):
        factor.predict(number_of_minutes_away_before_needing_to_rerun="5")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"number_of_minutes_away_before_needing_to_rerun": 2**62},
         "number_of_minutes_away_before_needing_to_rerun is 4611686018427387904, beyond the longest "
         "time span pandas can hold; please give fewer minutes"),
        ({"number_of_minutes_away_before_needing_to_rerun": -(2**62)},
         "number_of_minutes_away_before_needing_to_rerun is -4611686018427387904"),
        ({"convert_to_actual_positions": True, "current_equity": float("nan")},
         "current_equity is nan, please ensure current_equity is a finite number"),
        ({"convert_to_actual_positions": True, "current_equity": float("inf")}, "current_equity is inf"),
        ({"convert_to_actual_positions": True, "current_equity": -float("inf")}, "current_equity is -inf"),
    ],
    ids=["minutes-too-many", "minutes-too-negative", "equity-nan", "equity-inf", "equity-minus-inf"],
)
def test_arguments_out_of_range_are_refused_before_anything_runs(full_frame, kwargs, message):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor)
    with pytest.raises(ValueError, match=message):
        factor.predict(**kwargs)
    assert factor._factor_best_params_dict is None and getattr(factor, "backtests", 0) == 0
    assert factor._last_updated_positions_time == factor._data_datetime_array[0]


def test_the_longest_rerun_span_and_an_unused_equity_are_accepted(full_frame):
    factor = new_factor(full_frame.iloc[:N_BARS])
    add_best_trial(factor)
    weights = factor.predict(True, False, float("nan"), 2**53)
    assert factor.backtests == 1 and np.isfinite(weights).all()
