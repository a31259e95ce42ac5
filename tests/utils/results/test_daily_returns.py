import numpy as np
import pandas as pd
import pytest

from tarnwick.utils.results.brummage import _KEYWORDS, FactorResults

# The daily step reads nothing of the object.
BARE = FactorResults(**dict.fromkeys(_KEYWORDS) | {"starting_equity": 0.0, "datetime_length": 0})
daily_step = getattr(BARE, "__get_daily_returns_series_and_length")


def daily(starting_equity, pnl, times):
    return daily_step(starting_equity, np.asarray(pnl, dtype=np.float64), np.asarray(times, dtype="datetime64[ns]"))


@pytest.mark.parametrize(
    "times, pnl",
    [
        # Intraday bars over two weeks, with a weekend without bars.
        (pd.date_range("2024-03-01 09:30", periods=60, freq="2h").values, None),
        # Daily bars on trading days only: weekends become days with P&L 0.
        (pd.bdate_range("2024-01-01", periods=40).values, None),
        # Bars stamped exactly at midnight belong to the day they open.
        (pd.date_range("2024-01-01", periods=20, freq="12h").values, None),
    ],
    ids=["intraday", "trading-days", "midnight"],
)
def test_daily_series_against_calendar_oracle(rng, daily_oracle, times, pnl):
    pnl = rng.normal(1.0, 20.0, size=len(times))
    pnl_series, equity, returns, length = daily(1000.0, pnl, times)
    all_days, want_equity, want_returns, want_labels = daily_oracle(1000.0, pnl, times)
    assert pnl_series.name == "total_pnl_after_transaction_costs_series"
    np.testing.assert_array_equal(pnl_series.values, pnl)
    np.testing.assert_array_equal(pnl_series.index.values, times)
    assert length == len(all_days) == len(equity)
    np.testing.assert_array_equal(equity.index.values.astype("datetime64[D]"), all_days)
    assert (equity.index == equity.index.normalize()).all()
    np.testing.assert_allclose(equity.values, want_equity, rtol=1e-13)
    np.testing.assert_allclose(returns.values, want_returns, rtol=1e-12, atol=1e-15)
    np.testing.assert_array_equal(returns.index.values.astype("datetime64[D]"), want_labels)
    assert returns.dtype == np.float64 and np.isfinite(returns.values).all()
    assert equity.name == returns.name == "total_pnl_after_transaction_costs_series"


def test_midnight_bar_counts_in_the_day_it_opens():
    times = np.array(["2024-01-01T23:00", "2024-01-02T00:00", "2024-01-02T23:59"], dtype="datetime64[ns]")
    _, equity, returns, length = daily(100.0, [1.0, 2.0, 4.0], times)
    assert length == 2
    np.testing.assert_array_equal(equity.values, [101.0, 107.0])
    np.testing.assert_array_equal(returns.values, [6.0 / 101.0])


def day(d):
    return np.datetime64("2024-01-%02dT12:00" % d, "ns")


@pytest.mark.parametrize(
    "times, pnl, equity, returns, length",
    [
        ([], [], [], [], 0),
        ([day(1), day(1)], [3.0, 4.0], [107.0], [], 1),
        ([day(1), day(3)], [10.0, 11.0], [110.0, 110.0, 121.0], [0.0, 0.1], 3),  # Monday, Wednesday
        # Ruin: -1 on the second day; 5 over 0 equity is infinite and becomes 0.
        ([day(1), day(2), day(3)], [10.0, -110.0, 5.0], [110.0, 0.0, 5.0], [-1.0, 0.0], 3),
        # 0 over 0 equity drops the day: one return for three days.
        ([day(1), day(2), day(3)], [10.0, -110.0, 0.0], [110.0, 0.0, 0.0], [-1.0], 3),
        # A negative equity divides unchanged.
        ([day(1), day(2)], [-150.0, 10.0], [-50.0, -40.0], [-0.2], 2),
    ],
    ids=["empty", "one-day", "gap-day", "ruin-then-pnl", "ruin-then-flat", "negative-equity"],
)
def test_daily_edge_cases(times, pnl, equity, returns, length):
    _, got_equity, got_returns, got_length = daily(100.0, pnl, np.array(times, dtype="datetime64[ns]"))
    assert got_length == length
    np.testing.assert_array_equal(got_equity.values, equity)
    np.testing.assert_array_equal(got_returns.values, returns)


def test_missing_pnl_is_skipped_and_calls_repeat():
    times = np.array([day(1), day(2), day(2)])
    first = daily(100.0, [1.0, np.nan, 2.0], times)
    second = daily(100.0, [1.0, np.nan, 2.0], times)
    np.testing.assert_array_equal(first[1].values, [101.0, 103.0])
    for a, b in zip(first[:3], second[:3]):
        pd.testing.assert_series_equal(a, b)


@pytest.mark.parametrize(
    "pnl, times, error, message",
    [
        (np.zeros(2, dtype=np.int64), np.array([day(1), day(2)]), ValueError, "dtype mismatch"),
        (np.zeros((2, 1)), np.array([day(1), day(2)]), ValueError, "wrong number of dimensions"),
        (np.zeros(2), [day(1), day(2)], TypeError, "datetime_array"),
        (np.zeros(3), np.array([day(1), day(2)]), ValueError, "Length"),
    ],
)
def test_bad_arguments(pnl, times, error, message):
    with pytest.raises(error, match=message):
        daily_step(100.0, pnl, times)
