"""A multi-ticker yfinance download as the package's OHLCV frame."""

import logging

import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

# A column must hold a value in at least this share of the rows to be kept.
COLUMN_COVERAGE = 0.5

DROPPED_TICKER = "DROPPED %s | ITS HISTORY STARTS %s, COVERING %d OF %d DAYS"
HISTORY_CUT = "HISTORY CUT TO START %s BY THE LATE START OF %s | %d OF %d ROWS REMOVED"


def clean_yahoo_finance_data(raw_yahoo_finance_df: pd.DataFrame) -> pd.DataFrame:
    """Columns (field, ticker) named ``<ticker>_<field>`` ("." in a ticker becomes
    "_"), adjusted close left out, gaps forward-filled, columns with values in
    fewer than half the rows removed, then the rows before the latest start.
    Renames the input's columns in place. Tickers removed for their late start,
    and the tickers whose start cuts everyone's history, are logged at WARNING."""
    tickers = [label[1] for label in raw_yahoo_finance_df.columns]
    raw_flat_columns_list = list(raw_yahoo_finance_df.columns.to_flat_index())
    raw_flat_columns_list_lower_step = [
        [label[0].replace(" ", "_").lower(), label[1].replace(".", "_")] for label in raw_flat_columns_list
    ]
    processed_columns_list = ["_".join(reversed(pair)) for pair in raw_flat_columns_list_lower_step]
    raw_yahoo_finance_df.columns = processed_columns_list
    only_ohlcv = [col for col in raw_yahoo_finance_df.columns if "adj_close" not in col]
    ticker_of_column = dict(zip(processed_columns_list, tickers))
    clean_yahoo_finance_df = raw_yahoo_finance_df[only_ohlcv]
    n_rows = len(clean_yahoo_finance_df)
    filled = clean_yahoo_finance_df.ffill()
    covered = filled.dropna(axis=1, thresh=int(n_rows * COLUMN_COVERAGE))
    _report_dropped_tickers(filled, covered, ticker_of_column)
    clean_yahoo_finance_df = covered.dropna()
    _report_history_cut(covered, clean_yahoo_finance_df, ticker_of_column)
    # The factor needs a zone-aware index: keep the download's zone, else the
    # dates are read as UTC.
    if clean_yahoo_finance_df.index.tz is None:
        clean_yahoo_finance_df = clean_yahoo_finance_df.tz_localize("UTC")
    return clean_yahoo_finance_df


def _first_rows(frame):
    """Each column's first row holding a value (after the forward fill only a
    late start leaves values missing); columns without any are left out."""
    present = frame.notna()
    present = present.loc[:, present.any()]
    if present.empty:
        return [], []
    return list(present.to_numpy().argmax(axis=0)), list(present.columns)


def _report_dropped_tickers(filled, covered, ticker_of_column):
    # A ticker without any value failed to download: yfinance reports it.
    removed = filled.loc[:, [column not in covered.columns for column in filled.columns]]
    first_rows, columns = _first_rows(removed)
    reported = set()
    for first_row, column in zip(first_rows, columns):
        ticker = ticker_of_column[column]
        if ticker not in reported:
            reported.add(ticker)
            logger.warning(phase_banner(DROPPED_TICKER % (
                ticker, filled.index[first_row].date(), len(filled) - first_row, len(filled))))


def _report_history_cut(covered, cut, ticker_of_column):
    n_removed = len(covered) - len(cut)
    if n_removed == 0 or len(cut) == 0:
        return  # nothing cut, or nothing left, which the caller reports
    first_rows, columns = _first_rows(covered)
    latest = max(first_rows)
    late = list(dict.fromkeys(
        ticker_of_column[column] for first_row, column in zip(first_rows, columns) if first_row == latest
    ))
    logger.warning(phase_banner(HISTORY_CUT % (
        cut.index[0].date(), ", ".join(late), n_removed, len(covered))))
