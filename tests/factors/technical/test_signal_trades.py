"""The finML trade store and the classifier's train/test tables."""

import numpy as np
import pandas as pd
import pytest

from finml_fakes import FakeFeatureEngineer
from oracles_signal import TRADE_KEYS, preprocess_oracle, split_trades_oracle, trading_params
from signal_host import host_and_frame
from tarnwick.factors.technical._signal import TradeStore


@pytest.fixture(scope="module")
def mixed_store_host():
    # Two runs: the first records features, the second none.
    host, _ = host_and_frame(seed=11, finML_calverett=FakeFeatureEngineer(), fit_finML=True)
    host.walk(trading_params(60))
    host._fit_finML = False
    host.walk(trading_params(45))
    return host


def split(host, end, store=None):
    return getattr(host, "__get_train_test_split_for_finml_trades")(
        end, host._finml_trades_store_dict if store is None else store)


def preprocess(host, table, *impact_col):
    return getattr(host, "__preprocess_train_trades_store_df_for_finML")(table, *impact_col)


def test_records_read_like_the_classic_dictionaries(mixed_store_host):
    store = mixed_store_host._finml_trades_store_dict
    assert isinstance(store, TradeStore) and len(store) == mixed_store_host._finml_trades_count > 10
    assert list(store) == list(range(len(store)))
    record = store[0]
    assert tuple(record) == TRADE_KEYS
    assert isinstance(record["time_of_entry"], np.datetime64) and record["time_of_entry"] < record["time_of_exit"]
    assert record["trade_label"] in (0, 1) and type(record["trade_label"]) is int
    assert type(record["trade_returns"]) is float
    assert record["trade_securities"] in mixed_store_host._pairs_of_securities_list
    assert isinstance(record["features"], dict) and store[len(store) - 1]["features"] is None
    # reading builds a new record each time: changing one changes nothing stored
    record["trade_label"] = 99
    assert store[0]["trade_label"] != 99
    assert dict(store.items()) == {k: store[k] for k in range(len(store))}


@pytest.mark.parametrize("key", [-1, 10**6, "0", 1.0, True, None])
def test_unknown_running_numbers_are_key_errors(mixed_store_host, key):
    with pytest.raises(KeyError):
        mixed_store_host._finml_trades_store_dict[key]


def boundary_times(host):
    entries = sorted(r["time_of_entry"] for r in host._finml_trades_store_dict.values())
    return {
        "before-all": entries[0] - np.timedelta64(1, "D"),
        "first-entry": entries[0],
        "a-middle-entry": entries[len(entries) // 2],
        "last-entry": entries[-1],
        "after-all": entries[-1] + np.timedelta64(1, "D"),
    }


@pytest.mark.parametrize("where", ["before-all", "first-entry", "a-middle-entry", "last-entry", "after-all"])
def test_split_equals_the_pandas_formulation(mixed_store_host, where):
    end = boundary_times(mixed_store_host)[where]
    store = mixed_store_host._finml_trades_store_dict
    train, test = split(mixed_store_host, end)
    expected_train, expected_test = split_trades_oracle(end, dict(store.items()))
    pd.testing.assert_frame_equal(train, expected_train)
    pd.testing.assert_frame_equal(test, expected_test)
    # a trade entered exactly at the end of the train range is in both tables
    both = (train["time_of_entry"] == end).sum()
    assert both == (test["time_of_entry"] == end).sum()
    assert len(train) + len(test) == len(store) + both
    assert list(train.columns[:5]) == list(TRADE_KEYS[:5]) and train.shape[1] == 5 + 3


def test_split_of_a_plain_dictionary_store_is_the_same(mixed_store_host):
    end = boundary_times(mixed_store_host)["a-middle-entry"]
    plain = dict(mixed_store_host._finml_trades_store_dict.items())
    for ours, theirs in zip(split(mixed_store_host, end, plain), split(mixed_store_host, end)):
        pd.testing.assert_frame_equal(ours, theirs)


def test_store_without_features_has_the_five_columns_only():
    host, _ = host_and_frame(seed=12)
    host.walk(trading_params(60))
    end = boundary_times(host)["a-middle-entry"]
    train, test = split(host, end)
    assert list(train.columns) == list(TRADE_KEYS[:5]) == list(test.columns)
    features, *_ = preprocess(host, train)
    assert features.shape == (len(train), 0)


@pytest.mark.parametrize("store", [{}, None], ids=["empty", "none"])
def test_empty_store_gives_no_tables(store):
    host, _ = host_and_frame(seed=0)
    assert split(host, np.datetime64("2020-01-01"), store) == (None, None)


def test_feature_columns_follow_first_appearance_down_the_sorted_rows():
    store = TradeStore(["A", "B", "C"])
    day = np.timedelta64(1, "D")
    start = np.datetime64("2021-01-04", "ns")
    records = [  # closing order differs from entry order
        (start + 3 * day, ("A", "C"), {"z": 1.0, "y": 2.0}),
        (start + 1 * day, ("A", "B"), None),
        (start + 2 * day, ("B", "C"), {"x": 5.0, "z": 6.0}),
        (start + 2 * day, ("A", "B"), {"y": 7.0, "x": 8.0}),
    ]
    for entry, pair, features in records:
        store.append_record({"time_of_entry": entry, "time_of_exit": entry + day, "trade_label": 1,
                             "trade_returns": 0.01, "trade_securities": pair, "features": features})
    host, _ = host_and_frame(seed=0)
    train, test = split(host, start + 10 * day, store)
    expected, _ = split_trades_oracle(start + 10 * day, dict(store.items()))
    assert list(train.columns[5:]) == ["x", "z", "y"]
    pd.testing.assert_frame_equal(train, expected)
    assert test.empty and list(test.columns) == list(train.columns)


def test_preprocess_equals_the_pandas_formulation(mixed_store_host):
    end = boundary_times(mixed_store_host)["a-middle-entry"]
    train, _ = split(mixed_store_host, end)
    ours = preprocess(mixed_store_host, train)
    theirs = preprocess_oracle(train)
    for a, b in zip(ours, theirs):
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b)
        else:
            pd.testing.assert_series_equal(a, b)
    features, labels, entry, exit_, impact = ours
    assert list(features.columns) == list(train.columns[5:])
    assert labels.name == "trade_label" and entry.name == "time_of_entry" and exit_.name == "time_of_exit"
    assert impact.name == "trade_returns" and impact.sum() == pytest.approx(1.0)
    # rows without features are missing in every feature column
    no_features = [store_row["features"] is None for store_row in mixed_store_host._finml_trades_store_dict.values()]
    assert any(no_features) and features.isna().all(axis=1).sum() > 0


def test_impact_of_opposite_returns_is_equal_and_other_columns_can_be_the_impact():
    table = pd.DataFrame({
        "time_of_entry": pd.to_datetime(["2021-01-04", "2021-01-05"]).to_numpy(),
        "time_of_exit": pd.to_datetime(["2021-01-06", "2021-01-07"]).to_numpy(),
        "trade_label": [1, 0], "trade_returns": [-0.02, 0.02], "trade_securities": [("A", "B"), ("A", "C")],
        "f1": [0.5, -1.5],
    })
    host, _ = host_and_frame(seed=0)
    features, _, _, _, impact = preprocess(host, table)
    assert impact.tolist() == [0.5, 0.5]
    features, _, _, _, impact = preprocess(host, table, "f1")
    assert list(features.columns) == ["f1"] and impact.tolist() == [0.25, 0.75] and impact.name == "f1"
    zero = table.assign(trade_returns=[0.0, 0.0])
    assert preprocess(host, zero)[4].isna().all()


def test_preprocess_without_a_train_table_is_an_attribute_error():
    host, _ = host_and_frame(seed=0)
    with pytest.raises(AttributeError):
        preprocess(host, None)


def test_walk_adopts_a_plain_store_and_keeps_its_trades(mixed_store_host):
    records = dict(mixed_store_host._finml_trades_store_dict.items())
    host, _ = host_and_frame(seed=11)
    host._finml_trades_store_dict = dict(records)
    host.walk(trading_params(60))
    store = host._finml_trades_store_dict
    assert isinstance(store, TradeStore) and len(store) > len(records)
    assert [store[k] for k in range(len(records))] == list(records.values())
