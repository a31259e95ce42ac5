"""Exchange candles into OHLCV tables.

The per-symbol cleaning runs in a download worker on one symbol's candles; the
frame cleaning runs once, in the calling process, on the outer join of every
symbol's table. Both put the bars on a gap-free axis of the download's
interval (last price and summed volume per bar, gaps forward-filled, so a bar
without a candle repeats the previous prices with volume 0).
"""

import logging
from functools import reduce

import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

KLINE_FIELDS = (
    "datetime", "open", "high", "low", "close", "volume",
    "close_time", "quote_av", "trades", "tb_base_av", "tb_quote_av", "ignore",
)
KEPT_FIELDS = ("datetime", "open", "high", "low", "close", "volume")
PRICE_FIELDS = ("open", "high", "close", "low")
OHLCV_SUFFIXES = ("_open", "_high", "_low", "_close", "_volume")
PANDAS_RULES = {"1d": "1D", "1m": "1min"}
# A column must hold a value in at least this share of the bars to be kept.
COLUMN_COVERAGE = 0.66


def field_of_column(column: str) -> str:
    """"open" of both "open" and "<symbol>_open": the field is the name's last
    part, whatever the symbol spells ("flowusdt" holds "low")."""
    return column.rsplit("_", 1)[-1]


def resample_to_bars(table: pd.DataFrame, pandas_interval: str) -> pd.DataFrame:
    """Last price and summed volume per bar, forward-filled, columns below the
    coverage share removed, incomplete rows removed, input column order kept."""
    price_columns = [c for c in table.columns if field_of_column(c) in PRICE_FIELDS]
    volume_columns = [c for c in table.columns if field_of_column(c) == "volume"]
    prices = table[price_columns].resample(pandas_interval).last().ffill().dropna()
    volumes = table[volume_columns].resample(pandas_interval).sum().ffill().dropna()
    joined = prices.merge(volumes, how="outer", right_index=True, left_index=True).ffill()
    joined = joined.dropna(axis=1, thresh=int(len(joined) * COLUMN_COVERAGE)).dropna()
    return joined[list(table.columns)]


def clean_single_currency(single_cryptocurrency_klines, symbol, binance_interval) -> pd.DataFrame:
    """One symbol's candles as ``<symbol>_open`` ... ``<symbol>_volume`` on a
    zone-less bar index named "datetime"."""
    single_cryptocurrency_df = pd.DataFrame(single_cryptocurrency_klines, columns=list(KLINE_FIELDS))
    single_cryptocurrency_df = single_cryptocurrency_df[list(KEPT_FIELDS)]
    single_cryptocurrency_df["datetime"] = pd.to_datetime(single_cryptocurrency_df["datetime"], unit="ms")
    single_cryptocurrency_df = single_cryptocurrency_df.set_index("datetime")
    # The exchange sends prices and volumes as text; summing text would
    # concatenate it, so numbers from here on.
    single_cryptocurrency_df = single_cryptocurrency_df.astype("float64")
    resampled = resample_to_bars(single_cryptocurrency_df, PANDAS_RULES[binance_interval])
    resampled.columns = [str(symbol) + suffix for suffix in OHLCV_SUFFIXES]
    return resampled


def join_symbol_tables(tables) -> pd.DataFrame:
    """Outer join of the symbols' tables on their bar times, columns in the order given."""
    return reduce(lambda left, right: pd.merge(left, right, on=["datetime"], how="outer"), tables)


def drop_late_symbols(raw_cryptocurrency_df: pd.DataFrame, pandas_interval: str) -> pd.DataFrame:
    """Without the symbols whose candles start too late to cover the coverage
    share of the bars, each dropped as its five columns with a WARNING.

    Every price column starts at the bar where the latest symbol starts, so one
    late symbol would otherwise take every symbol's prices below the share.
    Dropping a symbol may shorten the axis, hence the repeat.
    """
    while True:
        close_columns = [c for c in raw_cryptocurrency_df.columns if c.endswith("_close")]
        closes = raw_cryptocurrency_df[close_columns].resample(pandas_interval).last()
        n_bars = len(closes)
        threshold = int(n_bars * COLUMN_COVERAGE)
        late = []
        for column in close_columns:
            first_bar = closes[column].first_valid_index()
            covered = 0 if first_bar is None else n_bars - closes.index.get_loc(first_bar)
            if covered < threshold:
                late.append((column[: -len("_close")], covered))
        if not late:
            return raw_cryptocurrency_df
        for symbol, covered in late:
            logger.warning(phase_banner(
                "DROPPED %s | ITS CANDLES COVER %d OF %d BARS, FEWER THAN %d" % (symbol, covered, n_bars, threshold)
            ))
        dropped = [symbol + suffix for symbol, _ in late for suffix in OHLCV_SUFFIXES]
        raw_cryptocurrency_df = raw_cryptocurrency_df.drop(columns=dropped).dropna(how="all")


def clean_cryptocurrency_df(raw_cryptocurrency_df: pd.DataFrame, binance_interval) -> pd.DataFrame:
    """The joined candle table as the package's OHLCV frame: UTC index named
    "datetime", five float columns per symbol in join order, no gap, no NaN."""
    pandas_interval = PANDAS_RULES[binance_interval]
    raw_cryptocurrency_df = drop_late_symbols(raw_cryptocurrency_df, pandas_interval)
    # Every symbol's table was made float64 in its worker; joining and
    # resampling keep it so.
    return resample_to_bars(raw_cryptocurrency_df, pandas_interval).tz_localize("UTC")
