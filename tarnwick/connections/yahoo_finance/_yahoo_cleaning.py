"""A multi-ticker yfinance download as the package's OHLCV frame."""

import logging

import numpy as np
import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

# A column must hold a value in at least this share of the rows to be kept.
COLUMN_COVERAGE = 0.5
# A history that starts within this many rows of the download's first row
# still counts as complete (a holiday, a missing first quote).
LATE_START_GRACE_ROWS = 3


def late_tickers(raw_yahoo_finance_df: pd.DataFrame) -> set:
    """Tickers whose closes start part-way through the download, each reported
    at WARNING with its coverage. Kept, such a ticker would cut every other
    ticker's history to its start when the incomplete rows go."""
    n_rows = len(raw_yahoo_finance_df)
    late = set()
    for label in raw_yahoo_finance_df.columns:
        if label[0] != "Close":
            continue
        present = raw_yahoo_finance_df[label].notna().to_numpy()
        if not present.any():
            continue  # a failed ticker: its empty columns go as too sparse
        first_row = int(np.argmax(present))
        if first_row > LATE_START_GRACE_ROWS:
            late.add(label[1])
            logger.warning(phase_banner("DROPPED %s | ITS HISTORY STARTS %s, COVERING %d OF %d DAYS" % (
                label[1], raw_yahoo_finance_df.index[first_row].date(), n_rows - first_row, n_rows)))
    return late


def clean_yahoo_finance_data(raw_yahoo_finance_df: pd.DataFrame) -> pd.DataFrame:
    """Columns (field, ticker) named ``<ticker>_<field>`` ("." in a ticker becomes
    "_"), adjusted close and late tickers left out, gaps forward-filled, sparse
    columns and then incomplete rows removed. Renames the input's columns in place."""
    late = late_tickers(raw_yahoo_finance_df)
    kept = [label[1] not in late for label in raw_yahoo_finance_df.columns]
    raw_flat_columns_list = list(raw_yahoo_finance_df.columns.to_flat_index())
    raw_flat_columns_list_lower_step = [
        [label[0].replace(" ", "_").lower(), label[1].replace(".", "_")] for label in raw_flat_columns_list
    ]
    processed_columns_list = ["_".join(reversed(pair)) for pair in raw_flat_columns_list_lower_step]
    raw_yahoo_finance_df.columns = processed_columns_list
    only_ohlcv = [
        col for col, keep in zip(raw_yahoo_finance_df.columns, kept) if keep and "adj_close" not in col
    ]
    clean_yahoo_finance_df = raw_yahoo_finance_df[only_ohlcv]
    clean_yahoo_finance_df = (
        clean_yahoo_finance_df.ffill()
        .dropna(axis=1, thresh=int(len(clean_yahoo_finance_df) * COLUMN_COVERAGE))
        .dropna()
    )
    # The factor needs a zone-aware index: keep the download's zone, else the
    # dates are read as UTC.
    if clean_yahoo_finance_df.index.tz is None:
        clean_yahoo_finance_df = clean_yahoo_finance_df.tz_localize("UTC")
    return clean_yahoo_finance_df
