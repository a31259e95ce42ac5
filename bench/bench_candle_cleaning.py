"""Cleaning a joined one-minute candle table (10 symbols x 30 days by default),
whose values were made numbers per symbol at download, against the same
cleaning ending with the row-by-row ``to_numeric`` that this makes unnecessary.

Run on demand: python bench/bench_candle_cleaning.py [--symbols N] [--days N]
Checks that both give the same frame first, then prints time and the ratio.
"""

import argparse
import os
import sys

import numpy as np
import pandas as pd

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

from bench_bootstrap import timed  # noqa: E402
from loopback_servers import kline_row  # noqa: E402
from tarnwick.connections.binance import _candle_cleaning as cleaning  # noqa: E402

MINUTE_MS = 60_000
T0 = 1_704_067_200_000


def joined_table(symbols, days, seed=11):
    rng = np.random.default_rng(seed)
    tables = []
    for k in range(symbols):
        bars = days * 1440
        close = 100 * np.exp(np.cumsum(rng.normal(0, 0.001, bars)))
        kept = np.flatnonzero(rng.random(bars) > 0.01)  # about 1% of minutes without a candle
        rows = [kline_row(T0 + int(i) * MINUTE_MS, close[i], close[i], close[i], close[i], 1.0, MINUTE_MS)
                for i in kept]
        tables.append(cleaning.clean_single_currency(rows, "S%02dUSDT" % k, "1m"))
    return cleaning.join_symbol_tables(tables)


def row_by_row(raw):
    """The replaced last step: every row through ``to_numeric``."""
    resampled = cleaning.resample_to_bars(raw, "1min").tz_localize("UTC")
    return resampled.apply(pd.to_numeric, axis=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--symbols", type=int, default=10)
    parser.add_argument("--days", type=int, default=30)
    args = parser.parse_args()

    raw = joined_table(args.symbols, args.days)
    baseline_seconds, expected = timed(row_by_row, raw)
    seconds, result = timed(cleaning.clean_cryptocurrency_df, raw, "1m", repeat=3)
    pd.testing.assert_frame_equal(result, expected)
    print("joined table: %d rows x %d columns" % raw.shape)
    print("row-by-row to_numeric: %8.3f s" % baseline_seconds)
    print("converted at download: %8.3f s   (%.1fx faster)" % (seconds, baseline_seconds / seconds))


if __name__ == "__main__":
    main()
