"""The per-trade report of a parameter set: the walk's own trade records, on a
copy, split where the train range ends."""

import numpy as np
import pandas as pd
import pytest

from finml_fakes import FakeFeatureEngineer
from trading_params import TRADING_PARAMS, add_best_trial
from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.factors.technical.trade_report import closed_trades
from tarnwick.synthetic import make_ohlcv_frame

WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"


@pytest.fixture
def factor(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    frame = make_ohlcv_frame(n_securities=4, n_bars=400, seed=5, half_life_range=(2.0, 8.0))
    return Factor("report", frame, 1440, [], True, train_split_ratio=0.7)


def test_trades_are_the_walks_records_split_at_the_end_of_train(factor):
    report = closed_trades(factor, TRADING_PARAMS)

    window = TRADING_PARAMS["size_of_rolling_windows"]
    getattr(factor, WALK)(TRADING_PARAMS, factor._data_matrix, window)
    store = factor._finml_trades_store_dict
    records = sorted(store.values(), key=lambda r: r["time_of_entry"])
    assert len(report) == len(records) > 5
    assert list(zip(report["first"], report["second"])) == [r["trade_securities"] for r in records]
    assert list(report["time_of_entry"]) == [pd.Timestamp(r["time_of_entry"]) for r in records]
    assert list(report["time_of_exit"]) == [pd.Timestamp(r["time_of_exit"]) for r in records]
    np.testing.assert_array_equal(report["trade_returns"], [r["trade_returns"] for r in records])

    end = factor._data_datetime_array[_fitting.train_size_of(0.7, factor._datetime_length, window) - 1]
    train, test = getattr(factor, "__get_train_test_split_for_finml_trades")(end, store)
    assert (report["set"] == "train").sum() == len(train)
    assert (report["set"] == "test").sum() == len(test) - (train["time_of_entry"] == end).sum()
    assert set(report["set"]) == {"train", "test"}


def test_the_factor_is_left_as_it_was(factor):
    positions = factor._raw_positions_matrix_array.copy()
    closed_trades(factor, TRADING_PARAMS)
    assert len(factor._finml_trades_store_dict) == 0
    np.testing.assert_array_equal(factor._raw_positions_matrix_array, positions)
    assert factor._factor_best_params_dict is None


def test_a_held_feature_engineer_is_not_asked(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    engineer = FakeFeatureEngineer()
    factor = Factor("report", make_ohlcv_frame(n_securities=4, n_bars=300, seed=6), 1440, [], True,
                    finML_calverett=engineer)
    factor._fit_finML = True  # as a fit with the classifier leaves it
    closed_trades(factor, TRADING_PARAMS)
    assert engineer.calls == []


def test_default_parameters_are_the_studys_best(factor):
    with pytest.raises(KeyError, match="please fit the factor first"):
        closed_trades(factor)
    add_best_trial(factor)
    pd.testing.assert_frame_equal(closed_trades(factor), closed_trades(factor, TRADING_PARAMS))


def test_no_trade_gives_an_empty_table_with_the_columns(factor):
    quiet = dict(TRADING_PARAMS, starting_sd_for_position_entry=10)
    report = closed_trades(factor, quiet)
    assert report.empty
    assert list(report.columns) == ["first", "second", "time_of_entry", "time_of_exit", "trade_returns",
                                    "trade_label", "set"]
