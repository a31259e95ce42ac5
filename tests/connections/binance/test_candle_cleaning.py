"""Exchange candles into per-symbol tables and the joined OHLCV frame."""

import logging

import numpy as np
import pandas as pd
import pytest

from loopback_servers import kline_row
from tarnwick.connections.binance import _candle_cleaning as cleaning

DAY_MS = 86_400_000
MINUTE_MS = 60_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC


def klines(positions, interval_ms, base=10.0):
    """Candles at the given bar positions; bar i prices base+i (open), +1 high, -1 low, +0.5 close, volume i+1."""
    return [kline_row(T0 + i * interval_ms, base + i, base + i + 1, base + i - 1, base + i + 0.5, i + 1, interval_ms)
            for i in positions]


def symbol_table(symbol, positions, interval_ms=DAY_MS, binance_interval="1d"):
    return cleaning.clean_single_currency(klines(positions, interval_ms), symbol, binance_interval)


def joined(*tables):
    return cleaning.join_symbol_tables(tables)


@pytest.mark.parametrize("binance_interval, interval_ms, freq", [("1d", DAY_MS, "1D"), ("1m", MINUTE_MS, "1min")])
def test_missing_bar_repeats_prices_with_zero_volume(binance_interval, interval_ms, freq):
    table = symbol_table("ABCUSDT", [0, 1, 3], interval_ms, binance_interval)
    expected_index = pd.date_range(pd.Timestamp(T0, unit="ms"), periods=4, freq=freq, name="datetime")
    assert list(table.columns) == ["ABCUSDT_open", "ABCUSDT_high", "ABCUSDT_low", "ABCUSDT_close", "ABCUSDT_volume"]
    assert (table.dtypes == np.float64).all()
    pd.testing.assert_index_equal(table.index, expected_index, check_exact=True, exact=False)
    np.testing.assert_array_equal(table.to_numpy(), [
        [10, 11, 9, 10.5, 1],
        [11, 12, 10, 11.5, 2],
        [11, 12, 10, 11.5, 0],  # no candle: previous prices, volume 0
        [13, 14, 12, 13.5, 4],
    ])


def test_symbol_case_is_kept_and_no_candles_give_an_empty_table():
    assert list(symbol_table("abcusdt", [0]).columns)[0] == "abcusdt_open"
    empty = cleaning.clean_single_currency([], "ABCUSDT", "1d")
    assert empty.empty and list(empty.columns) == ["ABCUSDT_" + f for f in ("open", "high", "low", "close", "volume")]


@pytest.mark.parametrize("symbol", ["flowusdt", "openusdt", "highusdt", "closeusdt", "volumeusdt", "a_low"])
def test_symbol_spelling_a_field_name_keeps_its_columns(symbol):
    # A gap makes the prices forward-fill and the volume sum to 0: each column
    # must be resampled as the field it holds, not as one its symbol spells.
    tables = [symbol_table(symbol, [0, 1, 3, 4, 5]), symbol_table("BBBUSDT", range(6))]
    frame = cleaning.clean_cryptocurrency_df(joined(*tables), "1d")
    assert list(frame.columns[:5]) == [symbol + suffix for suffix in cleaning.OHLCV_SUFFIXES]
    np.testing.assert_array_equal(frame.iloc[2, :5].to_numpy(), [11, 12, 10, 11.5, 0])
    np.testing.assert_array_equal(frame[symbol + "_volume"].to_numpy(), [1, 2, 0, 4, 5, 6])


def test_volumes_add_up_and_prices_take_the_last_candle_of_a_bar():
    # Two candles inside one daily bar (as a listing day's partial candles would be).
    rows = [kline_row(T0, 1, 2, 0.5, 1.5, 3, DAY_MS), kline_row(T0 + 3_600_000, 4, 5, 3, 4.5, 7, DAY_MS)]
    table = cleaning.clean_single_currency(rows, "X", "1d")
    np.testing.assert_array_equal(table.to_numpy(), [[4, 5, 3, 4.5, 10]])


def test_joined_frame_starts_where_every_symbol_has_a_price():
    first, second = symbol_table("AAAUSDT", range(10)), symbol_table("BBBUSDT", range(3, 10))
    frame = cleaning.clean_cryptocurrency_df(joined(first, second), "1d")
    assert list(frame.columns) == list(first.columns) + list(second.columns)
    assert str(frame.index.tz) == "UTC" and frame.index.name == "datetime"
    assert len(frame) == 7 and frame.index[0] == pd.Timestamp(T0 + 3 * DAY_MS, unit="ms", tz="UTC")
    steps = np.diff(frame.index.asi8)
    assert (steps > 0).all() and len(set(steps)) == 1
    assert not frame.isna().any().any() and (frame.dtypes == np.float64).all()


def test_symbol_that_ends_early_keeps_its_last_prices_with_zero_volume():
    frame = cleaning.clean_cryptocurrency_df(
        joined(symbol_table("AAAUSDT", range(10)), symbol_table("BBBUSDT", range(5))), "1d"
    )
    assert len(frame) == 10
    late = frame.iloc[5:]
    assert (late["BBBUSDT_close"] == 14.5).all() and (late["BBBUSDT_volume"] == 0).all()


@pytest.mark.parametrize("second_start, kept", [
    (3, True),   # 7 of 10 bars, the threshold is int(10 * 0.66) = 6
    (4, True),   # 6 of 10
    (5, False),  # 5 of 10
    (9, False),
])
def test_symbol_listed_too_late_is_dropped_as_a_group_with_a_warning(caplog, second_start, kept):
    tables = [symbol_table("AAAUSDT", range(10)), symbol_table("BBBUSDT", range(second_start, 10)),
              symbol_table("CCCUSDT", range(10))]
    with caplog.at_level(logging.WARNING, logger=" "):
        frame = cleaning.clean_cryptocurrency_df(joined(*tables), "1d")
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if kept:
        assert warnings == [] and len(frame.columns) == 15 and len(frame) == 10 - second_start
    else:
        assert warnings == ["-----------------------------DROPPED BBBUSDT | ITS CANDLES COVER %d OF 10 BARS, "
                            "FEWER THAN 6-----------------------------" % (10 - second_start)]
        assert list(frame.columns) == list(tables[0].columns) + list(tables[2].columns)
        assert len(frame) == 10


def test_dropping_a_late_symbol_that_held_the_last_bars_is_checked_again(caplog):
    # 20 bars: CCC (bars 11-19) is dropped first; the axis then ends at bar 14,
    # where BBB (bars 7-14) covers 8 of 15 bars, below int(15 * 0.66) = 9.
    tables = [symbol_table("AAAUSDT", range(10)), symbol_table("BBBUSDT", range(7, 15)),
              symbol_table("CCCUSDT", range(11, 20))]
    with caplog.at_level(logging.WARNING, logger=" "):
        frame = cleaning.clean_cryptocurrency_df(joined(*tables), "1d")
    dropped = [r.getMessage().split(" | ")[0] for r in caplog.records if r.levelno == logging.WARNING]
    assert dropped == ["-----------------------------DROPPED CCCUSDT", "-----------------------------DROPPED BBBUSDT"]
    assert list(frame.columns) == list(tables[0].columns) and len(frame) == 10


@pytest.mark.parametrize("n_bars, threshold", [(1, 0), (3, 1), (10, 6), (100, 66), (365, 240)])
def test_coverage_threshold_truncates(n_bars, threshold):
    assert int(n_bars * cleaning.COLUMN_COVERAGE) == threshold


def test_unknown_interval_code_fails():
    with pytest.raises(KeyError):
        cleaning.clean_single_currency(klines([0], DAY_MS), "X", "1h")
