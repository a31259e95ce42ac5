import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.filters.pellmoor import SecurityFilter

FILTER = SecurityFilter()


def traded_frame(values_by_name, rows=10):
    """Each security trades ``value`` per row (close 1, volume ``value``)."""
    columns = {}
    for name, value in values_by_name.items():
        for suffix in ("_open", "_high", "_low", "_close"):
            columns[name + suffix] = np.ones(rows)
        columns[name + "_volume"] = np.full(rows, float(value))
    return pd.DataFrame(columns, index=pd.date_range("2024-01-01", periods=rows, tz="UTC"))


def kept(result):
    return list(dict.fromkeys(c.rsplit("_", 1)[0] for c in result.columns))


@pytest.mark.parametrize(
    "values, keep, expected",
    [
        ({"A": 1, "B": 3, "C": 2}, 2, ["A", "B", "C"][1:]),  # columns keep frame order
        ({"A": 1, "B": 3, "C": 3}, 1, ["B"]),                 # tie: listed first wins
        ({"A": 5, "B": 3, "C": 4}, -1, ["A", "C"]),           # negative drops the lowest
        ({"A": 5, "B": 3, "C": 4}, -3, []),
        ({"A": 5, "B": 3, "C": 4}, 0, []),
        ({"A": 5, "B": 3, "C": 4}, 2.9, ["A", "C"]),          # truncated to 2
    ],
    ids=["top-two", "tie", "negative", "negative-all", "zero", "float-truncated"],
)
def test_keeps_the_most_traded(values, keep, expected):
    df = traded_frame(values)
    result = FILTER.filter_without_lookahead(df, None, 1.0, keep)
    assert kept(result) == expected
    assert result.index.equals(df.index)


def test_keep_at_least_all_returns_the_same_object():
    df = traded_frame({"A": 1, "B": 2, "C": 3})
    assert FILTER.filter_without_lookahead(df) is df
    assert FILTER.filter_without_lookahead(df, ["A"], 0.5, 1) is df


def test_ranking_uses_only_the_initial_share_of_rows():
    df = traded_frame({"A": 1, "B": 2, "C": 3}, rows=100)
    base = kept(FILTER.filter_without_lookahead(df, [], 0.1, 1))
    later = df.copy()
    later.iloc[10:, later.columns.get_loc("A_volume")] = 1e12  # after the ranking rows
    assert kept(FILTER.filter_without_lookahead(later, [], 0.1, 1)) == base == ["C"]
    earlier = df.copy()
    earlier.iloc[9, earlier.columns.get_loc("A_volume")] = 1e12
    assert kept(FILTER.filter_without_lookahead(earlier, [], 0.1, 1)) == ["A"]


def test_negative_share_leaves_out_the_last_rows():
    df = traded_frame({"A": 1, "B": 2}, rows=100)
    df.iloc[90:, df.columns.get_loc("A_volume")] = 1e12
    assert kept(FILTER.filter_without_lookahead(df, None, -0.1, 1)) == ["B"]
    assert kept(FILTER.filter_without_lookahead(df, None, 1.0, 1)) == ["A"]


def test_no_ranking_rows_keeps_list_order():
    df = traded_frame({"A": 1, "B": 3, "C": 2}, rows=9)  # int(0.9) == 0 rows
    assert kept(FILTER.filter_without_lookahead(df, None, 0.1, 2)) == ["A", "B"]


def test_missing_values_add_nothing():
    df = traded_frame({"A": 1, "B": 2, "C": 3})
    df.loc[:, "C_close"] = np.nan
    df.iloc[0, df.columns.get_loc("B_volume")] = np.nan
    assert kept(FILTER.filter_without_lookahead(df, None, 1.0, 1)) == ["B"]


def test_given_list_only_orders_ties_and_brings_all_five_columns():
    df = traded_frame({"A": 1, "B": 3, "C": 3})
    result = FILTER.filter_without_lookahead(df, ["C", "B", "A"], 1.0, 1)
    assert list(result.columns) == ["C_open", "C_high", "C_low", "C_close", "C_volume"]


def test_works_on_generated_universe():
    df = make_ohlcv_frame(n_securities=8, n_bars=200, seed=3)
    result = FILTER.filter_without_lookahead(df, number_of_securities_to_keep=3)
    assert result.shape == (200, 15)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda df: FILTER.filter_without_lookahead(), "filter_without_lookahead() takes at least 1 positional argument (0 given)"),
        (lambda df: FILTER.filter_without_lookahead(df, None, 0.1, 1, 2), "filter_without_lookahead() takes at most 4 positional arguments (5 given)"),
        (lambda df: FILTER.filter_without_lookahead(df, bogus=1), "filter_without_lookahead() got an unexpected keyword argument 'bogus'"),
        (lambda df: FILTER.filter_without_lookahead(df, None, securities=None), "filter_without_lookahead() got multiple values for keyword argument 'securities'"),
        (lambda df: FILTER.filter_without_lookahead(df, ("A",)), "Argument 'securities' has incorrect type (expected list, got tuple)"),
        (lambda df: FILTER.filter_without_lookahead(df, number_of_securities_to_keep="2"),
         "an integer is required (argument 'number_of_securities_to_keep', got str)"),
        (lambda df: FILTER.filter_without_lookahead(df, pct_of_filtration="x"),
         "must be real number, not str (argument 'pct_of_filtration')"),
    ],
    ids=["no-frame", "too-many", "unknown-keyword", "twice", "tuple", "str-int", "str-float"],
)
def test_wrong_calls(call, message):
    df = traded_frame({"A": 1, "B": 2})
    with pytest.raises(TypeError) as excinfo:
        call(df)
    assert str(excinfo.value) == message


def test_list_subclass_is_refused():
    class Names(list):
        pass

    with pytest.raises(TypeError, match="expected list, got Names"):
        FILTER.filter_without_lookahead(traded_frame({"A": 1}), Names(["A"]))


@pytest.mark.parametrize("share, error", [(np.nan, ValueError), (np.inf, OverflowError)])
def test_non_finite_share_fails_only_when_ranking(share, error):
    df = traded_frame({"A": 1, "B": 2})
    with pytest.raises(error):
        FILTER.filter_without_lookahead(df, None, share, 1)
    assert FILTER.filter_without_lookahead(df, None, share, 5) is df


def test_inference_error_passes_through():
    df = pd.DataFrame({"A_close": [1.0], "B_volume": [1.0]})
    with pytest.raises(Exception, match="Unable to properly infer securities from OHCLV df"):
        FILTER.filter_without_lookahead(df)


def test_inferred_value_must_be_a_list():
    class Odd(SecurityFilter):
        pass

    import tarnwick.utils.filters.pellmoor as pellmoor

    class TupleInference:
        def infer_securities_from_OHCLV_df(self, df):
            return ("A", "B")

    original = pellmoor.Inference
    pellmoor.Inference = TupleInference
    try:
        with pytest.raises(TypeError, match="Expected list, got tuple"):
            Odd().filter_without_lookahead(traded_frame({"A": 1, "B": 2}), None, 1.0, 1)
    finally:
        pellmoor.Inference = original


def test_sort_dictionary_is_called_by_its_literal_name():
    sort = getattr(FILTER, "__sort_dictionary")
    data = {"a": 1, "b": 3, "c": 3}
    assert sort(data) == [("b", 3), ("c", 3), ("a", 1)]
    assert sort(dict_to_sort=data, reverse=False) == [("a", 1), ("b", 3), ("c", 3)]
    with pytest.raises(TypeError, match=r"__sort_dictionary\(\) takes at most 2 positional arguments \(3 given\)"):
        sort(data, True, 1)

    class Reversed(SecurityFilter):
        def __sort_dictionary(self, dict_to_sort, reverse=True):
            return sorted(dict_to_sort.items(), key=lambda kv: kv[1])

    setattr(Reversed, "__sort_dictionary", vars(Reversed)["_Reversed__sort_dictionary"])
    df = traded_frame({"A": 1, "B": 3, "C": 2})
    assert kept(Reversed().filter_without_lookahead(df, None, 1.0, 1)) == ["A"]


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_refuses_pickling_and_copying(action):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        action(SecurityFilter(1, a=2))
