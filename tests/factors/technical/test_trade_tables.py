"""The run's trade tables, built on first read from a snapshot of the trade store:
they equal the split made at the run's moment whatever the store did since."""

import gc
import weakref

import numpy as np
import pandas as pd
import pytest

from finml_fakes import FakeFeatureEngineer
from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical._signal import TradeStore, get_train_test_split_for_finml_trades
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS

RUN = "__run_pairs_trading_serial_cointegration_factor"
WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
TABLES = ("_finml_train_trades_store_df", "_finml_test_trades_store_df")
DAY = np.timedelta64(1, "D")
START = np.datetime64("2021-01-04", "ns")


def record(entry_day, pair, features, label=1):
    entry = START + entry_day * DAY
    return {"time_of_entry": entry, "time_of_exit": entry + 2 * DAY, "trade_label": label,
            "trade_returns": 0.01 * entry_day, "trade_securities": pair, "features": features}


def split_of(store, end):
    return get_train_test_split_for_finml_trades(None, end, store)  # reads nothing of the factor


class GivenTrial:
    """A trial of a fit whose parameters are drawn already."""

    def __init__(self, params, number=0):
        self._trial_id, self.number, self._params = number + 1, number, params

    def suggest_int(self, name, low, high, log=False):
        return self._params[name]

    suggest_float = suggest_int


def assert_tables_equal(tables, expected):
    for table, reference in zip(tables, expected):
        pd.testing.assert_frame_equal(table, reference)


def test_a_snapshot_keeps_the_records_and_tables_of_its_moment():
    store = TradeStore(["A", "B", "C"])
    for entry_day, pair, features in [(3, ("A", "C"), {"z": 1.0}), (1, ("A", "B"), None),
                                      (2, ("B", "C"), {"x": 5.0, "z": 6.0})]:
        store.append_record(record(entry_day, pair, features))
    end = START + 2 * DAY
    expected_records = dict(store.items())
    expected_tables = split_of(store, end)

    snapshot = store.snapshot()
    # Later writes: an earlier entry, a new feature name, then a cleared and refilled store.
    store.append_record(record(0, ("B", "C"), {"w": 9.0}))
    store.clear()
    store.append_record(record(5, ("A", "B"), {"v": 1.0}))

    assert len(snapshot) == 3 and dict(snapshot.items()) == expected_records
    assert_tables_equal(split_of(snapshot, end), expected_tables)
    assert len(store) == 1 and split_of(store, end)[1].columns[-1] == "v"
    with pytest.raises(TypeError, match="read-only"):
        snapshot.append_record(record(4, ("A", "B"), None))
    with pytest.raises(TypeError, match="read-only"):
        snapshot.clear()
    assert len(snapshot) == 3


def test_a_feature_value_that_is_no_number_fails_at_the_snapshot():
    # The split fails on it too: taken at the run, the failure stays in the run.
    store = TradeStore(["A", "B"])
    store.append_record(record(1, ("A", "B"), {"x": "not a number"}))
    with pytest.raises(ValueError):
        split_of(store, START)
    with pytest.raises(ValueError):
        store.snapshot()


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=260, n_cointegrated_pairs=2, seed=5)


@pytest.mark.parametrize("with_features", [False, True], ids=["no-features", "features"])
@pytest.mark.parametrize("read_first", TABLES)
def test_run_tables_equal_the_split_at_the_runs_moment(frame, with_features, read_first):
    engineer = FakeFeatureEngineer() if with_features else None
    factor = Factor("unit", frame, 1440, [], True, finML_calverett=engineer)
    factor._fit_finML = with_features
    run = getattr(factor, RUN)
    run(GivenTrial(TRADING_PARAMS))
    run(GivenTrial(dict(TRADING_PARAMS, size_of_rolling_windows=45), 1))
    train_size = _fitting.train_size_of(factor._train_split_ratio, factor._datetime_length, 45)
    end = factor._data_datetime_array[train_size - 1]
    store = factor._finml_trades_store_dict
    assert len(store) > 10
    expected = split_of(store, end)
    assert not any(isinstance(vars(factor)[name], pd.DataFrame) for name in TABLES)  # nothing built yet

    # The store grows and is then replaced before the tables are read.
    getattr(factor, WALK)(dict(TRADING_PARAMS, size_of_rolling_windows=70), factor._data_matrix, 70)
    assert len(factor._finml_trades_store_dict) > len(expected[0])
    factor.initialize_finML_data_structures(engineer, None)

    tables = {name: getattr(factor, name) for name in (read_first, *TABLES)}
    assert_tables_equal([tables[name] for name in TABLES], expected)
    assert all(getattr(factor, name) is tables[name] for name in TABLES)  # built once
    if with_features:
        assert expected[0].shape[1] == 5 + 3


def test_a_run_over_an_empty_store_leaves_no_tables(frame):
    factor = Factor("unit", frame, 1440, [], True)
    never_trades = dict(TRADING_PARAMS, starting_sd_for_position_entry=10**6)
    getattr(factor, RUN)(GivenTrial(never_trades))
    assert len(factor._finml_trades_store_dict) == 0
    assert factor._finml_train_trades_store_df is None and factor._finml_test_trades_store_df is None


def test_a_factor_with_pending_tables_is_freed_as_soon_as_it_is_dropped(frame):
    # The pending split keeps no reference to the factor: no cycle for the
    # garbage collector to find, so the factor's arrays go with its last reference.
    factor = Factor("unit", frame, 1440, [], True)
    getattr(factor, RUN)(GivenTrial(TRADING_PARAMS))
    assert len(factor._finml_trades_store_dict) > 0
    dropped = weakref.ref(factor)
    gc.disable()
    try:
        del factor
        assert dropped() is None
    finally:
        gc.enable()
