"""A multi-ticker download table into the package's OHLCV frame."""

import logging

import numpy as np
import pandas as pd
import pytest

from tarnwick.connections.yahoo_finance._yahoo_cleaning import clean_yahoo_finance_data


def download_table(first_rows, n_rows=10, fields=("Adj Close", "Close", "Volume"), tz=None):
    """Ten daily rows; ticker t has values from row first_rows[t] on."""
    index = pd.date_range("2024-01-01", periods=n_rows, freq="D", tz=tz, name="Date")
    data = {}
    for ticker, first in first_rows.items():
        for field in fields:
            values = np.arange(n_rows, dtype=float) + 1
            values[:first] = np.nan
            data[(field, ticker)] = values
    frame = pd.DataFrame(data, index=index)
    frame.columns = pd.MultiIndex.from_tuples(frame.columns, names=["Price", "Ticker"])
    return frame


def test_names_are_ticker_then_field_without_adjusted_close():
    raw = download_table({"ABC.SI": 0, "def b": 0})
    clean = clean_yahoo_finance_data(raw)
    assert list(clean.columns) == ["ABC_SI_close", "ABC_SI_volume", "def b_close", "def b_volume"]
    # The caller's table is renamed in place, its adjusted close included.
    assert list(raw.columns)[0] == "ABC_SI_adj_close"


def banner(text):
    return "-" * 29 + text + "-" * 29


def dropped(ticker, first_row):
    return banner("DROPPED %s | ITS HISTORY STARTS 2024-01-%02d, COVERING %d OF 10 DAYS" % (
        ticker, first_row + 1, 10 - first_row))


def cut(first_row, tickers):
    return banner("HISTORY CUT TO START 2024-01-%02d BY THE LATE START OF %s | %d OF 10 ROWS REMOVED" % (
        first_row + 1, tickers, first_row))


# Ten rows: a column needs values in int(10 * 0.5) = 5 of them after the forward fill.
@pytest.mark.parametrize("late_first_row, kept, first_row", [
    (6, False, 0),  # 4 values: removed, the others keep all ten rows
    (5, True, 5),   # 5 values: exactly half, kept, and every ticker starts there
    (4, True, 4),   # 6 values
    (1, True, 1),   # a missing first quote cuts one row
    (0, True, 0),
])
def test_columns_with_half_the_rows_stay_and_cut_the_history_to_their_start(late_first_row, kept, first_row, caplog):
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = clean_yahoo_finance_data(download_table({"AAA": 0, "LATE.L": late_first_row}))
    assert any(c.startswith("LATE") for c in clean.columns) is kept
    assert len(clean) == 10 - first_row and not clean.isna().any().any()
    assert clean.index[0] == pd.Timestamp("2024-01-01", tz="UTC") + pd.Timedelta(days=first_row)
    expected = [dropped("LATE.L", late_first_row)] if not kept else [cut(first_row, "LATE.L")] if first_row else []
    assert [r.getMessage() for r in caplog.records] == expected


def test_cut_names_every_ticker_at_the_latest_start_once(caplog):
    raw = download_table({"AAA": 0, "B": 2, "C.L": 3, "D": 3, "E": 7})
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = clean_yahoo_finance_data(raw)
    assert sorted({c.split("_")[0] for c in clean.columns}) == ["AAA", "B", "C", "D"] and len(clean) == 7
    assert [r.getMessage() for r in caplog.records] == [dropped("E", 7), cut(3, "C.L, D")]


@pytest.mark.parametrize("n_rows, first_rows, n_left", [
    (0, {"AAA": 0}, 0),
    (1, {"AAA": 0}, 1),
    (1, {"AAA": 0, "NONE": 1}, 0),  # int(1 * 0.5) = 0: no column goes, so the one row does
])
def test_tables_of_no_row_or_one_row(n_rows, first_rows, n_left, caplog):
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = clean_yahoo_finance_data(download_table(first_rows, n_rows=n_rows))
    assert len(clean) == n_left and len(clean.columns) == 2 * len(first_rows) and not caplog.records


def test_gaps_are_not_a_late_start_and_a_failed_ticker_goes_silently(caplog):
    raw = download_table({"AAA": 0, "GAPS": 0, "FAILED": 10})
    raw.loc[raw.index[1:9:2], ("Close", "GAPS")] = np.nan
    with caplog.at_level(logging.WARNING, logger=" "):
        clean = clean_yahoo_finance_data(raw)
    assert list(clean.columns) == ["AAA_close", "AAA_volume", "GAPS_close", "GAPS_volume"] and len(clean) == 10
    assert not caplog.records


def test_gap_is_filled_forward():
    raw = download_table({"AAA": 0})
    raw.iloc[4, 1] = np.nan
    clean = clean_yahoo_finance_data(raw)
    assert clean["AAA_close"].iloc[4] == clean["AAA_close"].iloc[3] == 4.0


@pytest.mark.parametrize("tz, expected", [(None, "UTC"), ("Asia/Singapore", "Asia/Singapore")])
def test_index_is_zone_aware_keeping_a_downloaded_zone(tz, expected):
    raw = download_table({"AAA": 0}, tz=tz)
    clean = clean_yahoo_finance_data(raw)
    assert str(clean.index.tz) == expected
    np.testing.assert_array_equal(clean.index.tz_localize(None), raw.index.tz_localize(None))
