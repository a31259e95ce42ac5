"""Per-stock CSV files of daily bars, as most sites export them
(Date,Open,High,Low,Close,Adj Close,Volume), read into the frame the pairs
factor takes. The README's quick start imports it: copy this file beside your
script, or put this folder on PYTHONPATH.

Files as spreadsheets and banks save them read too: fields separated by
``;`` or a tab (the header line tells), decimal commas in a ``;`` or
tab-separated file, a byte-order mark ("CSV UTF-8"), UTF-16 ("Unicode Text"),
lines above the header (a title, "Symbol: ..."), rows empty in every field,
and the newest day first: every frame returned runs oldest first.

Every fault of a file it opens stops the reading with a ValueError that starts
with the file's path, says what is wrong and what to do. A file it cannot
open raises Python's own OSError, which names the path too
(FileNotFoundError for a missing file, IsADirectoryError for a folder).

Files of exchanges in different zones join as they are: each date is read as
the calendar day it names, without a zone, so a day of every file is one row;
localize the joined frame once.
"""

import codecs
import csv
import io
import re
import unicodedata
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pandas as pd

NEEDED = ["Date", "Open", "High", "Low", "Close", "Adj Close", "Volume"]
PRICES = ["Open", "High", "Low", "Close", "Adj Close"]
# The factor's minimum for daily bars over whole days: a year of trading days.
# Written out rather than imported, as a copy of this file sees only the
# package's public names.
DAYS_NEEDED = 252

# The date forms read, each as a whole column. ISO dates may carry a time and
# a zone; the day they name is the one written, whatever the zone.
TIME = r"\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?"
ISO = rf"^(?P<day>\d{{4}}-\d{{1,2}}-\d{{1,2}})(?:[T ]{TIME}\s*(?P<zone>Z|[+-]\d{{2}}(?::?\d{{2}})?)?)?$"
# Day and month in either order, as spreadsheets export them: DD/MM/YYYY,
# MM/DD/YYYY, DD.MM.YYYY, with a time of day or not. Two-digit years too, but
# not between dashes: YY-MM-DD would read as DD-MM-YY.
NUMBERS = (rf"^(?P<day>\d{{1,2}}(?P<sep>[/.-])\d{{1,2}}(?P=sep)(?:\d{{4}}|(?<![-\d])(?P<short>\d{{2}})))"
           rf"(?:[T ]+{TIME})?$")
ORDERS = {True: "day-first", False: "month-first"}
NOT_A_DATE = "{!r} is not a date it reads; save the dates as YYYY-MM-DD"
# Between fields, as the header line shows: the one it holds most of.
SEPARATORS = {",": "','", ";": "';'", "\t": "a tab"}
# A bank's export may put a title, "Symbol: ..." or "Exported: ..." lines above
# the header: the header is the first of this many lines that names the Date
# column and a price column.
HEADER_WITHIN_LINES = 20
# A spreadsheet's "Unicode Text" is UTF-16, after a byte-order mark.
UTF_16_MARKS = (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
# A price written with a decimal comma, or with a decimal point, and nothing else.
DECIMAL_COMMA = r"^\s*[+-]?\d*,\d+\s*$"
DECIMAL_POINT = r"^\s*[+-]?\d*\.\d+\s*$"


def read_stocks(files, dayfirst=None):
    """The stocks of ``{name: path}`` side by side, on the days all their files hold.

    The index holds calendar days without a time zone: localize it to the
    exchange's zone (``frame.tz_localize("America/New_York")``). ``dayfirst``
    is passed to :func:`read_stock`.
    """
    stocks = {path: read_stock(name, path, dayfirst) for name, path in files.items()}
    frame = pd.concat(stocks.values(), axis=1, join="inner").sort_index()
    if len(frame) < DAYS_NEEDED:  # the factor would refuse them, naming no file
        raise ValueError(too_few_common_days(stocks))
    return frame


def read_stock(name, path, dayfirst=None):
    """One stock's CSV (Date,Open,High,Low,Close,Adj Close,Volume) as the columns <name>_open ... <name>_volume,
    oldest day first.

    Dates written DD/MM/YYYY or MM/DD/YYYY (or with a two-digit year) are read
    in the one order all of them allow; where both orders fit, ``dayfirst=True``
    or ``False`` says which.
    """
    content = read_text(path)
    header = header_line(content)
    sep = separator(header.text)
    table = content[header.start:]  # from the header on: lines above it are a title or notes
    try:
        # As text: the decimal mark is known only once the prices are seen.
        bars = pd.read_csv(io.StringIO(table), sep=sep, dtype=str)
    except pd.errors.ParserError as error:  # its words name no file, nor a line as the file counts them
        raise ValueError(too_many_fields(path, table, header, sep) or f"{path}: {error}") from None
    bars = bars.rename(columns=column_name)
    if missing := [column for column in NEEDED if column not in bars]:
        raise ValueError(missing_columns(path, missing, list(bars), header.text, sep))
    bars = bars.dropna(how="all")  # a spreadsheet's rows of empty fields (",,,,,,") below the days
    if bars.empty:
        raise ValueError(f"{path}: a header and no rows; it needs one row per day, at least a year of daily bars")
    bars = bars[NEEDED].set_index("Date")
    bars.index = calendar_days(path, bars.index, dayfirst)
    if len(repeated := bars.index[bars.index.duplicated()].unique()):  # the factor would merge their rows
        raise ValueError(f"{path}: dates given more than once, keep one row of each: {list(repeated.astype(str))}")
    bars = bars.sort_index()  # many sites and banks export the newest day first
    bars.index = bars.index.normalize()  # as a file written oldest first gives it: its frequency inferred
    mark = "," if sep != "," and decimal_comma(bars[PRICES]) else "."
    numbers = bars.apply(as_numbers, mark=mark)
    text = numbers.isna() & bars.notna()  # a stray "#REF!" or "1,234"
    if text.any(axis=None):
        rows, columns = text.to_numpy().nonzero()  # the first one is named
        value = bars.iat[rows[0], columns[0]]
        other = "." if mark == "," else ","
        why = []
        if signs := "".join(dict.fromkeys(char for char in value if unicodedata.category(char) == "Sc")):
            why.append(f"remove the currency sign {signs!r} from the numbers (a spreadsheet's Currency "
                       f"format writes it; its Number format does not)")
        if re.search(rf"\d\{other}\d", value):
            why.append(f"with {mark!r} as the file's decimal mark, a {other!r} between digits is a thousands "
                       f"separator: save the numbers without one")
        raise ValueError(f"{path}: column {bars.columns[columns[0]]!r} holds {value!r} "
                         f"at {bars.index[rows[0]]}, which is not a number{''.join('; ' + each for each in why)}")
    # A Close of 0 would make the day's prices inf; an empty cell stays missing.
    refuse_first(path, numbers[PRICES], (numbers[PRICES] <= 0) | np.isinf(numbers[PRICES]),
                 "a price must be above 0 and finite")
    refuse_first(path, numbers[["Volume"]], np.isinf(numbers[["Volume"]]), "a volume must be finite")
    bars = numbers
    adjustment = bars["Adj Close"] / bars["Close"]  # splits and dividends
    prices = bars[["Open", "High", "Low", "Close"]].mul(adjustment, axis=0)
    bars = prices.assign(Volume=bars["Volume"] / adjustment)
    return bars.rename(columns=lambda field: name + "_" + field.lower())


def column_name(label):
    """A header's label as the reader names its columns: "adj close" or "DATE" too."""
    return label.strip().title()


class Header(NamedTuple):
    """The header line: its number in the file, where its text starts, the
    text, and whether it names the Date column and a price column."""
    number: int
    start: int
    text: str
    named: bool


def header_line(content):
    """The first of the first lines that names the Date column and a price
    column; where none does, the first of them that holds the most fields
    (a header of other names, whose columns the reader names as missing,
    below a title)."""
    start, widest, most = 0, None, 0
    # At "\n", "\r\n" and "\r", as pandas reads lines.
    for number, line in enumerate(io.StringIO(content, newline=""), start=1):
        if number > HEADER_WITHIN_LINES:
            break
        labels = [column_name(label.strip().strip('"')) for label in line.split(separator(line))]
        if "Date" in labels and not set(labels).isdisjoint(PRICES):
            return Header(number, start, line, True)
        if line.strip() and len(labels) > most:
            widest, most = Header(number, start, line, False), len(labels)
        start += len(line)
    return widest or Header(1, 0, "", False)


def separator(header):
    """What separates the fields: of a comma, a semicolon (a German or French
    spreadsheet's CSV) and a tab, the one the header line holds most of."""
    return max(SEPARATORS, key=header.count)  # a comma where none is there


def too_many_fields(path, table, header, sep):
    """What to say of the first row that holds more fields than the header
    (the first line of ``table``), or None where none does: its line in the
    file, and what to do, which depends on whether the header names the
    columns."""
    rows = csv.reader(io.StringIO(table, newline=""), delimiter=sep)
    width = len(next(rows))
    longer = next(((rows.line_num, len(row)) for row in rows if len(row) > width), None)
    if longer is None:
        return None
    line = header.number + longer[0] - 1
    said = f"{path}: line {line} holds {longer[1]} fields, more than the {width} of"
    if header.named:
        return f"{said} its header (line {header.number}); correct that line, or delete it if it holds no day"
    return (f"{said} line {header.number}, read as the header as none of the first {HEADER_WITHIN_LINES} lines "
            f"names the columns Date and Open, High, Low, Close or Adj Close; name the header's columns "
            f"{','.join(NEEDED)} (in any case), and correct line {line}")


def missing_columns(path, missing, found, header, sep):
    """What to say of a header that lacks columns: which it needs and which
    it found; to separate the fields by a separator the reader reads only
    where the header holds none of them, to name the columns otherwise."""
    said = f"{path}: no column {missing}; it needs {NEEDED} (in any case), found {found}"
    if not any(each in header for each in SEPARATORS):
        what = "its header line holds no ',', ';' or tab: separate the fields by one of them"
    else:
        what = f"with {SEPARATORS[sep]} between fields; name the header's columns so"
    if "Adj Close" in missing and "Date" in found:
        what += (". A file without adjusted closes: add an 'Adj Close' column equal to 'Close' (the prices then "
                 "stay unadjusted for splits and dividends)")
    return f"{said}; {what}"


def decimal_comma(prices):
    """Whether the prices are written with decimal commas: more of them than
    with a decimal point. The other mark is then a thousands separator,
    refused as such: "1.234" among prices of decimal commas, "1,234" among
    those of decimal points. A currency sign beside a number (``$1.75``,
    ``1,75 €``, refused later) does not hide its mark."""
    cells = prices.stack().str.replace(r"[^\d,.+\-\s]", "", regex=True)
    return cells.str.match(DECIMAL_COMMA).sum() > cells.str.match(DECIMAL_POINT).sum()


def as_numbers(column, mark):
    """The column's numbers, NaN where a cell is missing or not a number. With
    decimal commas, a point is a thousands separator ("1.234,50"): such a cell
    is not read as a number."""
    if mark == ",":
        column = column.where(~column.str.contains(".", regex=False)).str.replace(",", ".", regex=False)
    return pd.to_numeric(column, errors="coerce")


def refuse_first(path, numbers, wrong, rule):
    """Stops at the first cell, by date then column, that ``wrong`` marks."""
    if wrong.any(axis=None):
        rows, columns = wrong.to_numpy().nonzero()
        raise ValueError(f"{path}: column {numbers.columns[columns[0]]!r} holds {numbers.iat[rows[0], columns[0]]} "
                         f"at {numbers.index[rows[0]]:%Y-%m-%d}; {rule}: correct it, or empty the cell to leave "
                         f"it missing")


def read_text(path):
    """The file's text, UTF-8 or, after its byte-order mark, UTF-16; read here
    rather than by pandas so that a byte that is not of the encoding is
    named with its line, and an empty file as such."""
    data = Path(path).read_bytes()
    # "utf-8-sig": a spreadsheet's "CSV UTF-8" starts with a byte-order mark.
    encoding, name = ("utf-16", "UTF-16") if data.startswith(UTF_16_MARKS) else ("utf-8-sig", "UTF-8")
    try:
        text = data.decode(encoding)
    except UnicodeDecodeError as error:
        line = data[:error.start].decode(encoding, errors="replace").count("\n") + 1
        wrong = data[error.start:max(error.end, error.start + 1)]
        held = (f"the byte {wrong[0]:#04x}, which is" if len(wrong) == 1
                else f"the bytes {' '.join(f'{byte:#04x}' for byte in wrong)}, which are")
        raise ValueError(f"{path}: line {line} holds {held} not {name}; save the file as UTF-8 "
                         f"(\"CSV UTF-8\" in a spreadsheet)") from None
    if "\0" in text:  # UTF-16 without its byte-order mark reads as UTF-8 with a zero byte in every other
        line = text[:text.index("\0")].count("\n") + 1
        raise ValueError(f"{path}: line {line} holds the byte 0x00, which no text holds: UTF-16 without a "
                         f"byte-order mark, or no text file; save the file as UTF-8 (\"CSV UTF-8\" in a "
                         f"spreadsheet)")
    if not text.strip():
        raise ValueError(f"{path}: the file is empty; it needs a header ({','.join(NEEDED)}) and one row per day")
    return text


def calendar_days(path, dates, dayfirst=None):
    """Each date as the calendar day it names, the whole column read in one
    form, never each date on its own: a day-first ``02/01/2014`` read alone
    would be 1 February. An ISO date names its day whatever its zone or
    offset: ``1995-01-03 00:00:00-05:00``, as a download library writes daily
    bars, and ``1995-01-03`` are both 3 January 1995. Converted to one zone
    instead, a day written with a positive offset would fall on the day before."""
    text = pd.Series(dates).astype("string").fillna("").str.strip()
    iso, numbers = text.str.extract(ISO), text.str.extract(NUMBERS)
    # The separator, and a year of two digits or four: rows in one of them only.
    numbers_form = numbers["sep"] + numbers["short"].notna().map({True: "YY", False: "YYYY"})
    form = pd.Series("YYYY-MM-DD", index=text.index).where(iso["day"].notna(), numbers_form)
    try:
        if form.isna().all():
            days = one_other_form(text)
        elif form.isna().any():
            raise ValueError(NOT_A_DATE.format(text[form.isna()].iloc[0]))
        elif form.nunique() > 1:  # rows of two exports pasted into one file
            first, second = text.groupby(form, sort=False).first().iloc[:2]
            raise ValueError(f"dates of more than one form, {first!r} and {second!r}; save them all as YYYY-MM-DD")
        elif form.iloc[0] == "YYYY-MM-DD":
            if 0 < (zoned := iso["zone"].notna()).sum() < len(zoned):  # say so rather than guess
                raise ValueError(f"{zoned.sum()} of its {len(zoned)} dates have a time zone, the others none")
            days = pd.to_datetime(iso["day"], format="%Y-%m-%d", errors="coerce")
        else:
            days = in_one_order(numbers["day"], form.iloc[0][0], form.iloc[0].endswith("YYYY"), dayfirst)
        if days.isna().any():
            raise ValueError(NOT_A_DATE.format(text[days.isna()].iloc[0]))
    except ValueError as error:  # and a date that does not read as one
        raise ValueError(f"{path}: column 'Date': {error}") from None
    return pd.DatetimeIndex(days, name=dates.name).normalize()


def in_one_order(days, sep, four_digit_year, dayfirst):
    """Dates of day and month in either order read in the order every one of
    them allows (a first number above 12: day-first), or in the one asked."""
    year = "%Y" if four_digit_year else "%y"
    formats = {True: f"%d{sep}%m{sep}{year}", False: f"%m{sep}%d{sep}{year}"}
    readings = {first: pd.to_datetime(days, format=formats[first], errors="coerce")
                for first in ([True, False] if dayfirst is None else [dayfirst])}
    if not four_digit_year:
        readings = {first: in_the_past(reading) for first, reading in readings.items()}
    fits = [reading for reading in readings.values() if reading.notna().all()]
    if not fits:
        missed = ", ".join(f"{days[reading.isna()].iloc[0]!r} is no date {ORDERS[first]}"
                           for first, reading in readings.items())
        what = ("save the dates as YYYY-MM-DD" if dayfirst is None
                else f"leave dayfirst={dayfirst} out to have the dates tell, or save them as YYYY-MM-DD")
        raise ValueError(f"{missed}; {what}")
    if len(fits) == 2 and not fits[0].equals(fits[1]):
        row = (fits[0] != fits[1]).to_numpy().nonzero()[0][0]  # the first date the orders read apart
        raise ValueError(f"every date reads day-first and month-first ({days.iat[row]!r}: {fits[0].iat[row]:%d %B %Y} "
                         f"or {fits[1].iat[row]:%d %B %Y}); say which with dayfirst=True or dayfirst=False "
                         f"(read_stock(name, path, dayfirst=...), read_stocks(files, dayfirst=...)), "
                         f"or save the dates as YYYY-MM-DD")
    return fits[0]


def in_the_past(days):
    """Days of two-digit years in the century that puts their year no later
    than this one: prices are of days gone by, and ``%y`` alone reads 00 to 68
    as 2000 to 2068 (a 1962 history would land in 2062)."""
    later = days.dt.year > pd.Timestamp.now().year
    return days.where(~later, days - pd.DateOffset(years=100))


def one_other_form(text):
    """Dates of one form other than those above, such as ``Jan 2, 2014`` or
    ``2014/01/02``: the first date's form, as pandas makes it out, read
    throughout; NaT where a date is not of that form."""
    from pandas.tseries.api import guess_datetime_format

    form = guess_datetime_format(text.iloc[0])
    if form is None:
        return pd.Series(pd.NaT, index=text.index)
    days = pd.to_datetime(text, format=form, errors="coerce")
    return days.dt.tz_localize(None) if days.dt.tz is not None else days  # the day it names, as above


def too_few_common_days(stocks):
    """What to say of files that share fewer days than the factor needs: the
    first file whose dates leave too few of those the files before it share,
    and the dates each of them runs over."""
    common = None
    for count, (path, bars) in enumerate(stocks.items(), start=1):
        common = bars.index if common is None else common.intersection(bars.index)
        if len(common) < DAYS_NEEDED:
            break
    involved = list(stocks.items())[:count]
    before = ", ".join(str(each) for each, _ in involved[:-1])
    if count > 2:
        before = f"the dates {before} all hold"
    ranges = ", ".join(f"{each} {days.index.min():%Y-%m-%d} to {days.index.max():%Y-%m-%d}" for each, days in involved)
    if common.empty:
        return f"{path}: no date in common with {before} ({ranges}); give files that cover the same days"
    shared = f"{len(common)} days in common with {before}" if before else f"{len(common)} days"
    return (f"{path}: {shared} ({ranges}), fewer than the {DAYS_NEEDED} (a year of trading days) the factor "
            f"needs; give files that share at least a year of days")
