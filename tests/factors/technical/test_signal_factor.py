"""The signal engine inside the real factor: its cleaned data, its fields,
its finML hooks."""

from datetime import time

import numpy as np
import pytest

from finml_fakes import FakeFeatureEngineer, SavedClassifier
from oracles_signal import PairsWalkOracle, trading_params
from tarnwick.factors.technical._signal import TradeStore, pair_state_dicts
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame

WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"


def walk(factor, params):
    return getattr(factor, WALK)(params, factor._data_matrix, params["size_of_rolling_windows"])


def oracle_for(factor, **finml):
    oracle = PairsWalkOracle(factor._data_matrix, factor._data_column_names_array, factor._data_datetime_array,
                             factor._securities_names_list, factor._NEW_SPREAD_UPDATE_INTERVAL, **finml)
    assert factor._JOHANSEN_RESAMPLING_INTERVAL == factor._TRIPLE_BARRIER_UPDATE_INTERVAL == (
        factor._NEW_SPREAD_UPDATE_INTERVAL)
    oracle.MAX_ZSCORE_ROLLING_WINDOW = factor._MAX_ZSCORE_ROLLING_WINDOW
    return oracle


def trades(store):
    return [(r["trade_securities"], r["time_of_entry"], r["time_of_exit"], r["trade_label"]) for r in store.values()]


FACTORS = {
    # frame arguments, resolution, trading hours, weekdays only, params
    "daily": (dict(n_securities=4, n_bars=320, seed=21), 1440, [], True, trading_params(60)),
    # 252 six-bar days, the least the factor accepts
    "hourly-six-hour-session": (dict(n_securities=3, n_bars=6100, resolution_in_mins=60, n_cointegrated_pairs=1,
                                     seed=22), 60, [(time(9), time(15))], False, trading_params(120)),
}


@pytest.mark.parametrize("case", list(FACTORS))
def test_factor_walk_matches_library_transcription(case):
    frame_args, resolution, hours, weekdays, params = FACTORS[case]
    factor = Factor("unit", make_ohlcv_frame(**frame_args), resolution, hours, weekdays)
    positions = walk(factor, params)
    oracle = oracle_for(factor)
    oracle.walk(params, params["size_of_rolling_windows"])
    window = params["size_of_rolling_windows"]
    assert positions is factor._raw_positions_matrix_array
    assert len(factor._finml_trades_store_dict) > 3
    assert trades(factor._finml_trades_store_dict) == trades(oracle.finml_trades_store_dict)
    np.testing.assert_allclose(positions[window:], oracle.raw_positions_matrix_array[window:], rtol=1e-9, atol=1e-9)
    assert factor.current_time == factor._data_datetime_array[-1]
    assert isinstance(factor.current_time, np.datetime64)
    np.testing.assert_array_equal(factor._current_positions_array, positions[-1])
    assert pair_state_dicts(factor)["pairs_of_securities_and_spread_position_dict"] == oracle.spread_position


def test_hourly_session_resamples_johansen_by_bars_per_day():
    frame_args, resolution, hours, weekdays, _ = FACTORS["hourly-six-hour-session"]
    factor = Factor("unit", make_ohlcv_frame(**frame_args), resolution, hours, weekdays)
    assert factor._NEW_SPREAD_UPDATE_INTERVAL == 6  # the test above runs with k = N = 6


def test_gated_entries_through_a_saved_classifier(capsys):
    frame = make_ohlcv_frame(n_securities=4, n_bars=320, seed=23)
    classifier = SavedClassifier()
    factor = Factor("unit", frame, 1440, [], True, finML_calverett=FakeFeatureEngineer(),
                    finML_optimal_entry_model=classifier)
    assert factor._finML_optimal_entry_ready and classifier.loads == ["PairsTradingSerialCointegrationFactor"]
    oracle = oracle_for(factor, finML_calverett=FakeFeatureEngineer(), finML_optimal_entry_model=SavedClassifier(),
                        finML_optimal_entry_ready=True)
    params = trading_params(60)
    oracle.walk(params, 60)
    expected_lines = capsys.readouterr().out
    walk(factor, params)
    lines = capsys.readouterr().out
    assert lines == expected_lines and lines.count("| PREDICTION: False") > 0
    assert trades(factor._finml_trades_store_dict) == trades(oracle.finml_trades_store_dict)
    assert all(r["features"] is not None for r in factor._finml_trades_store_dict.values())


def test_handing_in_finml_objects_empties_the_store_for_the_next_walk():
    factor = Factor("unit", make_ohlcv_frame(n_securities=4, n_bars=320, seed=24), 1440, [], True)
    walk(factor, trading_params(60))
    first_run = trades(factor._finml_trades_store_dict)
    assert isinstance(factor._finml_trades_store_dict, TradeStore) and factor._finml_trades_count == len(first_run)
    factor.initialize_finML_data_structures(None, None)
    assert len(factor._finml_trades_store_dict) == 0 and factor._finml_trades_count == 0
    walk(factor, trading_params(60))
    assert trades(factor._finml_trades_store_dict) == first_run
