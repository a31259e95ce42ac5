"""A stand-in for yfinance's ``download`` (which cannot be pointed at a local
server), returning frames of the shape the installed release returns: columns
(Price, Ticker) sorted by field then ticker, adjusted prices without an
"Adj Close" column, a zone-less daily index named "Date", NaN columns for a
ticker it does not know and a frame without rows when it knows none. A
failed ticker is reported at ERROR on the "yfinance" logger, as the library
does. One ticker may be given as a string."""

import logging
import zlib

import numpy as np
import pandas as pd

FIELDS = ("Close", "High", "Low", "Open", "Volume")
# A failed ticker comes back as the library's empty table, which has these.
FAILED_FIELDS = ("Adj Close", "Close", "High", "Low", "Open", "Volume")


def _history(ticker, index):
    rng = np.random.default_rng(zlib.crc32(ticker.encode()))
    close = 50 * np.exp(np.cumsum(rng.normal(0, 0.01, len(index))))
    return {"Close": close, "High": close * 1.01, "Low": close * 0.99, "Open": close * 1.001,
            "Volume": rng.integers(1_000, 10_000, len(index)).astype(float)}


class FakeYahooFinance:
    def __init__(self, known=(), first_dates=None, raises=None):
        self.known = set(known)
        self.first_dates = dict(first_dates or {})
        self.raises = raises
        self.calls = []

    def download(self, tickers, start=None, end=None, **options):
        self.calls.append((tickers, start, end, options))
        if self.raises is not None:
            raise self.raises
        if isinstance(tickers, str):
            tickers = [tickers]
        index = pd.DatetimeIndex(pd.bdate_range(start, end, inclusive="left"), freq=None, name="Date")
        data = {}
        failed = [t for t in tickers if t not in self.known]
        if failed:
            logging.getLogger("yfinance").error("\n%d Failed download:", len(failed))
            logging.getLogger("yfinance").error("%r: YFTzMissingError('possibly delisted; no timezone found')", failed)
        fields = FAILED_FIELDS if failed else FIELDS
        if len(failed) == len(tickers):
            index = index[:0]
        for ticker in tickers:
            values = _history(ticker, index) if ticker in self.known else {}
            first = self.first_dates.get(ticker)
            for field in fields:
                column = pd.Series(values.get(field, np.nan), index=index, dtype=float)
                if first is not None:
                    column[column.index < pd.Timestamp(first)] = np.nan
                data[(field, ticker)] = column
        frame = pd.DataFrame(data, index=index)
        frame.columns = pd.MultiIndex.from_tuples(list(frame.columns), names=["Price", "Ticker"])
        return frame.sort_index(axis=1, level=0)
