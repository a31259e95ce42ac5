"""A multi-ticker yfinance download as the package's OHLCV frame."""

import pandas as pd

# A column must hold a value in at least this share of the rows to be kept.
COLUMN_COVERAGE = 0.5


def clean_yahoo_finance_data(raw_yahoo_finance_df: pd.DataFrame) -> pd.DataFrame:
    """Columns (field, ticker) named ``<ticker>_<field>`` ("." in a ticker becomes
    "_"), adjusted close left out, gaps forward-filled, sparse columns and then
    incomplete rows removed. Renames the input's columns in place."""
    raw_flat_columns_list = list(raw_yahoo_finance_df.columns.to_flat_index())
    raw_flat_columns_list_lower_step = [
        [label[0].replace(" ", "_").lower(), label[1].replace(".", "_")] for label in raw_flat_columns_list
    ]
    processed_columns_list = ["_".join(reversed(pair)) for pair in raw_flat_columns_list_lower_step]
    raw_yahoo_finance_df.columns = processed_columns_list
    only_ohlcv = [col for col in raw_yahoo_finance_df.columns if "adj_close" not in col]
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
