"""A multi-ticker download table into the package's OHLCV frame."""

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


@pytest.mark.parametrize("late_first_row, kept, first_row", [
    (6, False, 0),  # 4 values of 10, below int(10 * 0.5) = 5
    (5, True, 5),   # 5 values: kept, and every ticker starts there
    (4, True, 4),
])
def test_sparse_columns_go_then_incomplete_rows(late_first_row, kept, first_row):
    clean = clean_yahoo_finance_data(download_table({"AAA": 0, "LATE": late_first_row}))
    assert any(c.startswith("LATE") for c in clean.columns) is kept
    assert len(clean) == 10 - first_row and not clean.isna().any().any()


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
