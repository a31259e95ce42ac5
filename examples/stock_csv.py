"""Per-stock CSV files of daily bars, as most sites export them
(Date,Open,High,Low,Close,Adj Close,Volume), read into the frame the pairs
factor takes. The README's quick start imports it: copy this file beside your
script, or put this folder on PYTHONPATH.

Every fault of a file stops the reading with a ValueError that starts with
the file's path, says what is wrong and what to do.
"""

import io
from pathlib import Path

import pandas as pd

NEEDED = ["Date", "Open", "High", "Low", "Close", "Adj Close", "Volume"]


def read_stocks(files):
    """The stocks of ``{name: path}`` side by side, on the days all their files hold.

    The index holds calendar days without a time zone: localize it to the
    exchange's zone (``frame.tz_localize("America/New_York")``).
    """
    stocks = {path: read_stock(name, path) for name, path in files.items()}
    frame = pd.concat(stocks.values(), axis=1, join="inner")
    if frame.empty:  # the factor would refuse a frame without rows, naming no file
        raise ValueError(no_common_date(stocks))
    return frame


def read_stock(name, path):
    """One stock's CSV (Date,Open,High,Low,Close,Adj Close,Volume) as the columns <name>_open ... <name>_volume."""
    bars = pd.read_csv(io.StringIO(read_text(path)))
    bars = bars.rename(columns=lambda label: label.strip().title())  # "adj close" or "DATE" too
    if missing := [column for column in NEEDED if column not in bars]:
        raise ValueError(f"{path}: no column {missing}; it needs {NEEDED} (in any case), found {list(bars)}")
    if bars.empty:
        raise ValueError(f"{path}: a header and no rows; it needs one row per day, at least a year of daily bars")
    bars = bars[NEEDED].set_index("Date")
    bars.index = calendar_days(path, bars.index)
    if len(repeated := bars.index[bars.index.duplicated()].unique()):  # the factor would merge their rows
        raise ValueError(f"{path}: dates given more than once, keep one row of each: {list(repeated.astype(str))}")
    text = bars.apply(pd.to_numeric, errors="coerce").isna() & bars.notna()  # a stray "#REF!" or "1,234"
    if text.any(axis=None):
        rows, columns = text.to_numpy().nonzero()  # the first one is named
        raise ValueError(f"{path}: column {bars.columns[columns[0]]!r} holds {bars.iat[rows[0], columns[0]]!r} "
                         f"at {bars.index[rows[0]]}, which is not a number")
    adjustment = bars["Adj Close"] / bars["Close"]  # splits and dividends
    prices = bars[["Open", "High", "Low", "Close"]].mul(adjustment, axis=0)
    bars = prices.assign(Volume=bars["Volume"] / adjustment)
    return bars.rename(columns=lambda field: name + "_" + field.lower())


def read_text(path):
    """The file's text, read here rather than by pandas so that a byte that is
    not UTF-8 is named with its line, and an empty file as such."""
    data = Path(path).read_bytes()
    try:
        text = data.decode("utf-8-sig")  # a spreadsheet's "CSV UTF-8" starts with a byte-order mark
    except UnicodeDecodeError as error:
        line = data[:error.start].count(b"\n") + 1
        raise ValueError(f"{path}: line {line} holds the byte {data[error.start]:#04x}, which is not UTF-8; "
                         f"save the file as UTF-8 (\"CSV UTF-8\" in a spreadsheet)") from None
    if not text.strip():
        raise ValueError(f"{path}: the file is empty; it needs a header ({','.join(NEEDED)}) and one row per day")
    return text


def calendar_days(path, dates):
    """Each date as the calendar day it names, whatever its zone or offset:
    ``1995-01-03 00:00:00-05:00``, as a download library writes daily bars,
    and ``1995-01-03`` are both 3 January 1995. Converted to one zone instead,
    a day written with a positive offset would fall on the day before."""
    try:
        stamps = [pd.Timestamp(date) for date in dates]  # each date as written
        zoned = [stamp.tz is not None for stamp in stamps]
        if 0 < sum(zoned) < len(zoned):  # rows of two exports pasted into one file: say so rather than guess
            raise ValueError(f"{sum(zoned)} of its {len(zoned)} dates have a time zone, the others none")
    except ValueError as error:  # and a date that does not read as one
        raise ValueError(f"{path}: column 'Date': {error}") from None
    return pd.DatetimeIndex([stamp.tz_localize(None) for stamp in stamps], name=dates.name).normalize()


def no_common_date(stocks):
    """What to say of files that share no date: the first file whose dates meet
    none of those the files before it share, and the dates each of them runs over."""
    common = None
    for count, (path, bars) in enumerate(stocks.items(), start=1):
        common = bars.index if common is None else common.intersection(bars.index)
        if common.empty:
            break
    involved = list(stocks.items())[:count]
    before = ", ".join(str(each) for each, _ in involved[:-1])
    if count > 2:
        before = f"the dates {before} all hold"
    ranges = ", ".join(f"{each} {days.index.min():%Y-%m-%d} to {days.index.max():%Y-%m-%d}" for each, days in involved)
    return f"{path}: no date in common with {before} ({ranges}); give files that cover the same days"
