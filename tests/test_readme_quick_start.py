"""The README's quick start, run as it is written, on CSV files of generated
stocks: a newcomer copies it first, so every line of it must run and print
what the README says it prints."""

import ast
import contextlib
import io
import logging
import re
import shutil
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # before pyplot is imported: plot_full_results shows nothing here

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from fake_yfinance import FakeYahooFinance  # noqa: E402
from study_processes import PROCESS_SECONDS, start_python  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402
from tarnwick.utils.results import _benchmark, brummage  # noqa: E402

README = Path(__file__).resolve().parents[1] / "README.md"
# The reader the quick start imports, which a user copies beside the script.
READER = README.parent / "examples" / "stock_csv.py"
# The files the quick start reads, and the security each holds: the first two
# form a cointegrated pair, so the fit has something to trade.
STOCK_FILES = {"NVDA": "nvda.csv", "ORCL": "orcl.csv", "YHOO": "yhoo.csv"}
TABLE_COLUMNS = ["train_results", "test_set_results", "full_in_sample_results"]
SPLIT_AT_ROW = 250


def quick_start_code() -> str:
    """The first python block after the README's "## Quick start" heading."""
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Quick start.*?^```python\n(.*?)^```", text, re.S | re.M)
    assert section, "README.md has no python block under a \"## Quick start\" heading"
    return section.group(1)


def quick_start_frame() -> pd.DataFrame:
    """The frame the quick start builds: its lines before the factor's, run here."""
    body = ast.parse(quick_start_code()).body
    built = [node.lineno for node in body if isinstance(node, ast.Assign)
             and any(isinstance(target, ast.Name) and target.id == "factor" for target in node.targets)]
    assert built, "the quick start builds no factor"
    kept = [node for node in body if node.lineno < built[0]]
    namespace = {}
    exec(compile(ast.Module(kept, type_ignores=[]), str(README) + " (quick start)", "exec"), namespace)
    return namespace["frame"]


def write_stock_csvs(folder: Path) -> pd.Timestamp:
    """Per-stock CSVs as data sites export them, the first rows before a
    2-for-1 split (prices doubled, Adj Close not); returns the last date."""
    frame = make_ohlcv_frame(n_securities=3, n_bars=600, n_cointegrated_pairs=1, seed=3,
                             half_life_range=(2.0, 8.0))
    before_split = np.arange(len(frame)) < SPLIT_AT_ROW
    for security, path in zip(("SEC00", "SEC01", "SEC02"), STOCK_FILES.values()):
        close = frame[security + "_close"].to_numpy()
        bars = pd.DataFrame(
            {field.capitalize(): frame[security + "_" + field].to_numpy() * np.where(before_split, 2.0, 1.0)
             for field in ("open", "high", "low", "close")},
            index=pd.Index(frame.index.tz_localize(None).date, name="Date"),
        )
        bars["Adj Close"] = close
        bars["Volume"] = frame[security + "_volume"].to_numpy() / np.where(before_split, 2.0, 1.0)
        bars.to_csv(folder / path)
    return pd.Timestamp(frame.index[-1].date())


def run_quick_start() -> tuple[str, dict]:
    """The quick start run in this process; what it printed and its names."""
    printed = io.StringIO()
    namespace = {"__name__": "__main__"}
    with contextlib.redirect_stdout(printed):
        exec(compile(quick_start_code(), str(README) + " (quick start)", "exec"), namespace)
    return printed.getvalue(), namespace


@pytest.fixture(autouse=True)
def reader_on_path(monkeypatch):
    """The quick start's ``import stock_csv`` finds the clone's examples folder,
    as with it on PYTHONPATH, and imports the file as it is now."""
    monkeypatch.syspath_prepend(str(READER.parent))
    monkeypatch.delitem(sys.modules, "stock_csv", raising=False)


@pytest.fixture(autouse=True)
def package_log_level_kept():
    """The quick start sets the library's logger for the whole process: other
    tests read its INFO lines."""
    logger = logging.getLogger(" ")
    level = logger.level
    yield
    logger.setLevel(level)


@pytest.fixture
def benchmark_served(monkeypatch):
    """The benchmark download answered by a fake yfinance, never the network."""
    fake = FakeYahooFinance(known=["VT"])
    monkeypatch.setattr(brummage.yf, "download", fake.download)
    _benchmark.forget_fetches()
    yield fake
    _benchmark.forget_fetches()
    plt.close("all")


def test_quick_start_runs_on_csv_files_and_prints_what_the_readme_says(tmp_path, monkeypatch, benchmark_served):
    last_date = write_stock_csvs(tmp_path)
    monkeypatch.chdir(tmp_path)
    out, namespace = run_quick_start()

    # The results table: 18 rows by train, test and both, alpha and beta from the served benchmark.
    table = namespace["results"].get_full_results()
    assert list(table.columns) == TABLE_COLUMNS and len(table) == 18
    assert np.isfinite(table.loc[["annual_alpha", "annual_beta"]].to_numpy()).all()
    assert benchmark_served.calls
    for series in ("equity_value_series", "test_equity_value_series"):
        assert len(getattr(namespace["results"], series)) > 0
    for column in TABLE_COLUMNS + ["net_pnl"]:
        assert column in out

    # The last print: predict's one-column table after update, labelled with the
    # newest bar's time in UTC, weights whose absolute values sum to 1 or 0.
    newest_bar_utc = last_date.tz_localize("America/New_York").tz_convert("UTC").tz_localize(None)
    header, *rows = out.rstrip("\n").splitlines()[-(len(STOCK_FILES) + 1):]
    assert header.strip() == str(newest_bar_utc)
    weights = {name: float(value) for name, value in (row.split() for row in rows)}
    assert list(weights) == list(STOCK_FILES)
    assert sum(abs(weight) for weight in weights.values()) == pytest.approx(1.0) or not any(weights.values())

    # The split does not show in the factor's prices: Adj Close / Close scaled them.
    closes = namespace["factor"].get_clean_dataframe()["NVDA_close"].to_numpy()
    assert np.max(np.abs(np.diff(np.log(closes)))) < np.log(1.5)

    # erase_fit_memory removed the study file: only the CSV files are left.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(STOCK_FILES.values())


# A spreadsheet's error or a number written with a thousands separator, in a
# price and in the volume column: the row is the file's third day.
STRAY_TEXT_CASES = [("orcl.csv", "Close", "#REF!"), ("yhoo.csv", "Volume", "1,234"), ("nvda.csv", "Adj Close", "-")]


@pytest.mark.parametrize("path, column, text", STRAY_TEXT_CASES)
def test_quick_start_names_the_file_column_and_date_of_a_text_cell(tmp_path, monkeypatch, path, column, text):
    write_stock_csvs(tmp_path)
    bars = pd.read_csv(tmp_path / path, dtype=str)
    bars.loc[2, column] = text
    bars.to_csv(tmp_path / path, index=False)
    monkeypatch.chdir(tmp_path)

    with pytest.raises(ValueError) as raised:
        run_quick_start()
    message = str(raised.value)
    assert message.startswith(path + ": ")
    assert repr(column) in message and repr(text) in message and bars.loc[2, "Date"] in message
    # Refused before the fit: no study file is left beside the CSV files.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(STOCK_FILES.values())


def without_adj_close(bars):
    return bars.drop(columns="Adj Close")


def with_the_third_day_twice(bars):
    return pd.concat([bars.iloc[:3], bars.iloc[[2]], bars.iloc[3:]])


def with_a_zone_on_the_third_day(bars):
    bars.loc[2, "Date"] += " 00:00:00-05:00"
    return bars


def ten_years_later(bars):
    bars["Date"] = (pd.to_datetime(bars["Date"]) + pd.DateOffset(years=10)).dt.strftime("%Y-%m-%d")
    return bars


def less_than_a_year_with_the_others(bars):
    return bars.iloc[-251:]


def emptied(bars):
    return b""


def header_only(bars):
    return bars.iloc[:0]


def with_a_name_in_cp1252(bars):
    """An extra column as a spreadsheet saved in its own code page writes it:
    the third day's "é" is the one byte 0xe9, on the file's fourth line."""
    bars.insert(1, "Name", "")
    bars.loc[2, "Name"] = "Société Générale"
    return bars.to_csv(index=False).encode("cp1252")


# What a file can hold that the quick start cannot use, and what it says: the
# file, then what is wrong in it. A fault returns the file's rows, or its bytes.
FILE_FAULTS = [
    ("orcl.csv", without_adj_close, ["'Adj Close'", "'Date', 'Open', 'High', 'Low', 'Close', 'Volume'"]),
    ("yhoo.csv", with_the_third_day_twice, ["more than once", "{third_day}"]),
    ("nvda.csv", with_a_zone_on_the_third_day, ["'Date'", "1 of its {days} dates have a time zone"]),
    ("yhoo.csv", ten_years_later, ["no date in common with the dates nvda.csv, orcl.csv all hold (nvda.csv "
                                   "{first_day} to {last_day}, orcl.csv {first_day} to {last_day}, yhoo.csv ",
                                   "give files that cover the same days"]),
    ("yhoo.csv", less_than_a_year_with_the_others,
     ["251 days in common with the dates nvda.csv, orcl.csv all hold (nvda.csv {first_day} to {last_day}, "
      "orcl.csv {first_day} to {last_day}, yhoo.csv ", "fewer than the 252", "share at least a year of days"]),
    ("orcl.csv", emptied, ["the file is empty", "Date,Open,High,Low,Close,Adj Close,Volume"]),
    ("nvda.csv", header_only, ["a header and no rows"]),
    ("yhoo.csv", with_a_name_in_cp1252, ["line 4 holds the byte 0xe9, which is not UTF-8", "save the file as UTF-8"]),
]


@pytest.mark.parametrize("path, fault, said", FILE_FAULTS,
                         ids=["no-adj-close", "a-date-twice", "zone-aware-among-naive", "no-common-date",
                              "less-than-a-year-in-common", "empty", "header-only", "not-utf-8"])
def test_quick_start_names_what_a_file_holds_that_it_cannot_use(tmp_path, monkeypatch, path, fault, said):
    write_stock_csvs(tmp_path)
    bars = pd.read_csv(tmp_path / path, dtype=str)
    dates = {"third_day": bars.loc[2, "Date"], "days": len(bars),
             "first_day": bars["Date"].iloc[0], "last_day": bars["Date"].iloc[-1]}
    written = fault(bars)
    if isinstance(written, bytes):
        (tmp_path / path).write_bytes(written)
    else:
        written.to_csv(tmp_path / path, index=False)
    monkeypatch.chdir(tmp_path)

    with pytest.raises(Exception) as raised:
        run_quick_start()
    message = str(raised.value)
    assert type(raised.value) is ValueError, repr(raised.value)
    assert message.startswith(path + ": "), message
    for words in said:
        assert words.format(**dates) in message, message
    # Refused before the fit: no study file is left beside the CSV files.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(STOCK_FILES.values())


def save_as_exported(path, sep=",", decimal=".", bom="", date_form="%Y-%m-%d", cell=None):
    """The stock's file saved again as a spreadsheet or another site writes
    it: ``sep`` between fields, ``decimal`` as the decimal mark, the dates in
    ``date_form``, after a byte-order mark or none; ``cell`` (column, text)
    writes that text into the third day's cell. Returns the third day, as
    the reader names it."""
    bars = pd.read_csv(path, dtype=str)  # the numbers as written, every digit kept
    third_day = bars.loc[2, "Date"]
    bars["Date"] = pd.to_datetime(bars["Date"]).dt.strftime(date_form)
    numbers = bars.columns.drop("Date")
    bars[numbers] = bars[numbers].apply(lambda column: column.str.replace(".", decimal, regex=False))
    if cell:
        bars.loc[2, cell[0]] = cell[1]
    Path(path).write_text(bom + bars.to_csv(sep=sep, index=False), encoding="utf-8")
    return third_day


# A spreadsheet's "CSV UTF-8" starts with a byte-order mark.
BOM = "\ufeff"
# Where the decimal mark is a comma, the fields are separated by ";" (a German
# or French spreadsheet's CSV) or a tab, and the dates written DD.MM.YYYY.
DATES_BY_DECIMAL_MARK = {".": "%Y-%m-%d", ",": "%d.%m.%Y"}
EXPORTS = [(sep, decimal, bom) for sep in (";", "\t") for decimal in (".", ",") for bom in ("", BOM)]


@pytest.mark.parametrize("sep, decimal, bom", EXPORTS, ids=[
    "-".join([{";": "semicolons", "\t": "tabs"}[sep], {".": "decimal-points", ",": "decimal-commas"}[decimal]]
             + ["bom"] * bool(bom)) for sep, decimal, bom in EXPORTS])
def test_quick_start_reads_a_file_as_spreadsheets_and_other_sites_save_it(tmp_path, monkeypatch, sep, decimal, bom):
    write_stock_csvs(tmp_path)
    monkeypatch.chdir(tmp_path)
    as_downloaded = quick_start_frame()
    save_as_exported("orcl.csv", sep, decimal, bom, DATES_BY_DECIMAL_MARK[decimal])

    pd.testing.assert_frame_equal(quick_start_frame(), as_downloaded)


# A number written with a thousands separator, in each export: the file's
# decimal mark (from its prices) makes the other mark a thousands separator.
THOUSANDS = [
    (";", ",", "Close", "1.234,56"),
    (";", ",", "Volume", "1.234"),
    (";", ".", "Open", "1,234.56"),
    ("\t", ".", "Volume", "1,234"),
    ("\t", ",", "High", "1.234"),
    (",", ".", "Adj Close", "1,234.56"),
]


@pytest.mark.parametrize("sep, decimal, column, text", THOUSANDS,
                         ids=["semicolons-decimal-commas-price", "semicolons-decimal-commas-volume",
                              "semicolons-decimal-points", "tabs-decimal-points", "tabs-decimal-commas",
                              "commas-decimal-points"])
def test_quick_start_refuses_a_thousands_separator_naming_its_file_column_and_date(
    tmp_path, monkeypatch, sep, decimal, column, text
):
    write_stock_csvs(tmp_path)
    third_day = save_as_exported(tmp_path / "orcl.csv", sep, decimal, "", DATES_BY_DECIMAL_MARK[decimal],
                                 (column, text))
    monkeypatch.chdir(tmp_path)

    with pytest.raises(ValueError) as raised:
        run_quick_start()
    message = str(raised.value)
    assert message.startswith(f"orcl.csv: column {column!r} holds {text!r} at {third_day}"), message
    assert f"with {decimal!r} as the file's decimal mark" in message and "thousands separator" in message, message
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(STOCK_FILES.values())


@pytest.mark.parametrize("newest_first", [["nvda.csv"], ["orcl.csv"], list(STOCK_FILES.values())],
                         ids=["the-first-file", "a-later-file", "every-file"])
def test_quick_start_reads_files_written_newest_first_into_a_frame_oldest_first(tmp_path, monkeypatch, newest_first):
    """As many sites and banks export them: the days held back for update
    are still the newest three."""
    from stock_csv import read_stock

    write_stock_csvs(tmp_path)
    monkeypatch.chdir(tmp_path)
    as_downloaded = quick_start_frame()
    for path in newest_first:
        pd.read_csv(path, dtype=str).iloc[::-1].to_csv(path, index=False)

    pd.testing.assert_frame_equal(quick_start_frame(), as_downloaded)
    for name, path in STOCK_FILES.items():
        assert read_stock(name, path).index.is_monotonic_increasing, path


# Rows of empty fields as a spreadsheet writes them, and the line they go
# before: after the last day (None) or between the first two days.
EMPTY_ROWS = [(",,,,,,\n", None), (",,,,,,\n" * 3, None), (",,,,,,\n", 2)]


@pytest.mark.parametrize("rows, line", EMPTY_ROWS, ids=["one-at-the-end", "three-at-the-end", "between-days"])
def test_quick_start_leaves_out_rows_empty_in_every_field(tmp_path, monkeypatch, rows, line):
    write_stock_csvs(tmp_path)
    monkeypatch.chdir(tmp_path)
    as_downloaded = quick_start_frame()
    lines = Path("yhoo.csv").read_text().splitlines(keepends=True)
    lines.insert(len(lines) if line is None else line, rows)
    Path("yhoo.csv").write_text("".join(lines))

    pd.testing.assert_frame_equal(quick_start_frame(), as_downloaded)


@pytest.mark.parametrize("header", [str.lower, str.upper], ids=["lower-case", "upper-case"])
def test_quick_start_reads_a_header_in_other_case(tmp_path, header):
    write_stock_csvs(tmp_path)
    lines = (tmp_path / "nvda.csv").read_text().splitlines(keepends=True)
    (tmp_path / "other.csv").write_text(header(lines[0]) + "".join(lines[1:]))
    from stock_csv import read_stock

    pd.testing.assert_frame_equal(read_stock("NVDA", tmp_path / "other.csv"), read_stock("NVDA", tmp_path / "nvda.csv"))


def export_of_orcl(folder, sep=",", decimal=".", above="", newline="\n", bom=""):
    """The reference stock's file saved again with ``sep``, ``decimal`` and
    ``newline``, after a byte-order mark and the lines ``above`` its header;
    returns its text."""
    save_as_exported(folder / "orcl.csv", sep, decimal, "", DATES_BY_DECIMAL_MARK[decimal])
    text = bom + above + (folder / "orcl.csv").read_text(encoding="utf-8")
    return text.replace("\n", newline)


# What a bank's or a site's export puts above the header, in its export: the
# file reads as it does without them.
ABOVE_THE_HEADER = [
    (",", ".", "\n", "", "Meine Bank AG - Kursdaten\n\n"),
    (",", ".", "\r\n", "", "Symbol: ORCL\nExported: 2026-12-16 10:00, prices in USD\n"),
    (";", ",", "\r\n", BOM, "Wertpapier;ORCL\nExportiert am;16.12.2026\n\n"),
    ("\t", ",", "\n", "", '"Symbol:"\t"ORCL"\n\n\n'),
]


@pytest.mark.parametrize("sep, decimal, newline, bom, above", ABOVE_THE_HEADER,
                         ids=["title-and-blank-line", "symbol-and-exported-crlf", "semicolons-bom-crlf",
                              "tabs-quoted"])
def test_read_stock_reads_from_the_header_below_lines_above_it(tmp_path, sep, decimal, newline, bom, above):
    from stock_csv import read_stock

    write_stock_csvs(tmp_path)
    as_downloaded = read_stock("ORCL", tmp_path / "orcl.csv")
    text = export_of_orcl(tmp_path, sep, decimal, above, newline, bom)
    (tmp_path / "orcl.csv").write_bytes(text.encode("utf-8"))

    pd.testing.assert_frame_equal(read_stock("ORCL", tmp_path / "orcl.csv"), as_downloaded)


def german_header(text):
    return "Meine Bank AG\n\n" + text.replace("Date;Open;High;Low;Close;Adj Close;Volume",
                                              "Datum;Eröffnung;Hoch;Tief;Schluss;Adj Schluss;Volumen")


def nasdaq_columns(text):
    """Nasdaq's columns: no Adj Close, and its close named Close/Last."""
    bars = pd.read_csv(io.StringIO(text), dtype=str).rename(columns={"Close": "Close/Last"})
    return bars[["Date", "Close/Last", "Volume", "Open", "High", "Low"]].to_csv(index=False)


def bars_between_bars(text):
    return text.replace(",", "|")


def no_adj_close(text):
    return "\n".join(",".join(line.split(",")[:5] + line.split(",")[6:]) for line in text.split("\n"))


def a_longer_row_below_a_symbol_line(text):
    lines = text.split("\n")
    lines[4] += ",0"
    return "Symbol: ORCL\n" + "\n".join(lines)


def a_longer_row(text):
    lines = text.split("\n")
    lines[2] += ",0"
    return "\n".join(lines)


def a_longer_row_below_a_german_header(text):
    lines = german_header(text).split("\n")
    lines[29] += ";0"
    return "\n".join(lines)


# A header or a row that the reader cannot use, the export it comes in, and
# what the error says (after the file's path) and must not say: the lines it
# names are the file's.
HEADER_FAULTS = [
    (german_header, ";", ["no column ['Date', 'Open', 'High', 'Low', 'Close', 'Adj Close', 'Volume']",
                          "found ['Datum', 'Eröffnung', 'Hoch', 'Tief', 'Schluss', 'Adj Schluss', 'Volumen']",
                          "with ';' between fields; name the header's columns so"], ["separate"]),
    (nasdaq_columns, ",", ["no column ['Close', 'Adj Close']", "'Close/Last'", "name the header's columns so",
                          "add an 'Adj Close' column equal to 'Close'"], ["separate"]),
    (no_adj_close, ",", ["no column ['Adj Close']", "add an 'Adj Close' column equal to 'Close'",
                         "unadjusted for splits and dividends"], ["separate"]),
    (bars_between_bars, ",", ["found ['Date|Open|High|Low|Close|Adj Close|Volume']",
                              "its header line holds no ',', ';' or tab: separate the fields by one of them"],
     ["'Adj Close' column equal"]),
    (a_longer_row_below_a_symbol_line, ",", ["line 6 holds 8 fields, more than the 7 of its header (line 2)",
                                              "correct that line, or delete it if it holds no day"], []),
    (a_longer_row, ",", ["line 3 holds 8 fields, more than the 7 of its header (line 1)"], []),
    (a_longer_row_below_a_german_header, ";",
     ["line 30 holds 8 fields, more than the 7 of line 3, read as the header as none of the first 20 lines "
      "names the columns Date and", "name the header's columns Date,Open,High,Low,Close,Adj Close,Volume"], []),
]


@pytest.mark.parametrize("fault, sep, said, not_said", HEADER_FAULTS,
                         ids=["german-names-below-a-title", "nasdaq-close-last", "no-adj-close", "pipes",
                              "longer-row-below-a-symbol-line", "longer-row", "longer-row-below-a-german-header"])
def test_read_stock_says_what_to_do_with_a_header_or_row_it_cannot_use(tmp_path, fault, sep, said, not_said):
    from stock_csv import read_stock

    write_stock_csvs(tmp_path)
    text = export_of_orcl(tmp_path, sep, "," if sep == ";" else ".")
    (tmp_path / "orcl.csv").write_text(fault(text), encoding="utf-8")
    with pytest.raises(Exception) as raised:
        read_stock("ORCL", tmp_path / "orcl.csv")
    message = str(raised.value)
    assert type(raised.value) is ValueError and message.startswith(f"{tmp_path / 'orcl.csv'}: "), repr(raised.value)
    for words in said:
        assert words in message, message
    for words in not_said:
        assert words not in message, message


def signed_as(example):
    """A price written with the currency sign where ``example`` ("$1", "1 €") has it."""
    before, _, after = example.partition("1")
    return lambda price: before + price + after


# Prices written with a currency sign: in the third day's cell, or in every
# price cell as a spreadsheet's Currency format or Nasdaq's files write them;
# the sign to remove, and whether a thousands separator is named too.
CURRENCY_SIGNS = [
    (",", ".", "Close", "$1.75", "third day", "$", False),
    (";", ",", "Open", "1,75 €", "third day", "€", False),
    ("\t", ".", "Adj Close", "£12.50", "third day", "£", False),
    (",", ".", "High", "$1,234.56", "third day", "$", True),
    (",", ".", "Open", "$1", "every price", "$", False),
    (";", ",", "Open", "1 €", "every price", "€", False),
]


@pytest.mark.parametrize("sep, decimal, column, text, cells, sign, thousands", CURRENCY_SIGNS,
                         ids=["dollar", "euro-after-a-decimal-comma", "pound-tabs", "dollar-and-thousands",
                              "dollar-in-every-price", "euro-in-every-price-decimal-commas"])
def test_read_stock_names_the_currency_sign_to_remove_from_a_price(tmp_path, sep, decimal, column, text, cells,
                                                                   sign, thousands):
    from stock_csv import PRICES, read_stock

    write_stock_csvs(tmp_path)
    third_day = save_as_exported(tmp_path / "orcl.csv", sep, decimal, "", DATES_BY_DECIMAL_MARK[decimal],
                                 (column, text) if cells == "third day" else None)
    if cells == "every price":
        bars = pd.read_csv(tmp_path / "orcl.csv", sep=sep, dtype=str)
        bars[PRICES] = bars[PRICES].apply(lambda prices: prices.map(signed_as(text)))
        bars.to_csv(tmp_path / "orcl.csv", sep=sep, index=False)
        text, third_day = bars.loc[0, column], bars.loc[0, "Date"]
    with pytest.raises(ValueError) as raised:
        read_stock("ORCL", tmp_path / "orcl.csv")
    message = str(raised.value)
    assert message.startswith(f"{tmp_path / 'orcl.csv'}: column {column!r} holds {text!r}"), message
    assert f"which is not a number; remove the currency sign {sign!r}" in message, message
    assert ("thousands separator" in message) == thousands, message


# A spreadsheet's "Unicode Text" is UTF-16 after a byte-order mark, little- or
# big-endian, tab-separated; the file saved so reads as the original.
UTF_16_EXPORTS = [("utf-16-le", "\t", ","), ("utf-16-be", "\t", "."), ("utf-16-le", ",", ".")]


@pytest.mark.parametrize("encoding, sep, decimal", UTF_16_EXPORTS,
                         ids=["unicode-text-decimal-commas", "big-endian", "commas"])
def test_read_stock_reads_utf_16_after_its_byte_order_mark(tmp_path, encoding, sep, decimal):
    from stock_csv import read_stock

    write_stock_csvs(tmp_path)
    as_downloaded = read_stock("ORCL", tmp_path / "orcl.csv")
    text = export_of_orcl(tmp_path, sep, decimal, newline="\r\n")
    (tmp_path / "orcl.csv").write_bytes((BOM + text).encode(encoding))

    pd.testing.assert_frame_equal(read_stock("ORCL", tmp_path / "orcl.csv"), as_downloaded)


def utf_16_without_a_mark(text):
    return text.encode("utf-16-le")


def utf_16_with_a_lone_surrogate_on_line_4(text):
    """A low surrogate without its high one, written at the start of line 4."""
    lines = text.splitlines(keepends=True)
    return (BOM + "".join(lines[:3])).encode("utf-16-le") + b"\x00\xdc" + "".join(lines[3:]).encode("utf-16-le")


UTF_16_FAULTS = [
    (utf_16_without_a_mark, ["line 1 holds the byte 0x00, which no text holds: UTF-16 without a byte-order mark"]),
    (utf_16_with_a_lone_surrogate_on_line_4, ["line 4 holds the bytes 0x00 0xdc, which are not UTF-16"]),
]


@pytest.mark.parametrize("fault, said", UTF_16_FAULTS, ids=["no-byte-order-mark", "lone-surrogate"])
def test_read_stock_names_the_line_of_utf_16_it_cannot_read(tmp_path, fault, said):
    from stock_csv import read_stock

    write_stock_csvs(tmp_path)
    (tmp_path / "orcl.csv").write_bytes(fault((tmp_path / "orcl.csv").read_text()))
    with pytest.raises(ValueError) as raised:
        read_stock("ORCL", tmp_path / "orcl.csv")
    message = str(raised.value)
    assert message.startswith(f"{tmp_path / 'orcl.csv'}: "), message
    for words in said + ["save the file as UTF-8"]:
        assert words in message, message


# Files whose dates carry a zone, as a download library's to_csv writes daily
# bars: midnight in the zone, with its offset. New York's changes with the
# season; Kolkata's lies east of UTC, where the day in UTC is the day before.
ZONED_FILES = [
    {"nvda.csv": "UTC"},
    {"orcl.csv": "America/New_York"},
    {"yhoo.csv": "Asia/Kolkata"},
    dict.fromkeys(STOCK_FILES.values(), "UTC"),
    dict.fromkeys(STOCK_FILES.values(), "America/New_York"),
]


@pytest.mark.parametrize("zones", ZONED_FILES,
                         ids=["utc-among-naive", "new-york-among-naive", "east-of-utc-among-naive",
                              "all-utc", "all-new-york"])
def test_quick_start_reads_each_date_as_the_day_it_names(tmp_path, monkeypatch, zones):
    write_stock_csvs(tmp_path)
    monkeypatch.chdir(tmp_path)
    without_zones = quick_start_frame()
    for path, zone in zones.items():
        bars = pd.read_csv(path, dtype=str)
        bars["Date"] = pd.to_datetime(bars["Date"]).dt.tz_localize(zone)
        bars.to_csv(path, index=False)

    pd.testing.assert_frame_equal(quick_start_frame(), without_zones)


def test_read_stocks_gives_the_factor_the_days_it_needs_at_the_least(tmp_path, monkeypatch):
    """The fewest common days the reader lets through are enough for the factor."""
    from stock_csv import DAYS_NEEDED, read_stocks
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor

    write_stock_csvs(tmp_path)
    bars = pd.read_csv(tmp_path / "yhoo.csv", dtype=str)
    bars.iloc[-DAYS_NEEDED:].to_csv(tmp_path / "yhoo.csv", index=False)
    monkeypatch.chdir(tmp_path)
    frame = read_stocks(STOCK_FILES).tz_localize("America/New_York")
    assert len(frame) == DAYS_NEEDED
    PairsTradingSerialCointegrationFactor("least", frame, 1440, [], True)


# 40 business days from 2 January 2014, 15 of them with a day of 12 or less,
# which alone reads as a month too; and those 15, which read either way round.
FORTY_DAYS = pd.bdate_range("2014-01-02", periods=40)
EARLY_DAYS = FORTY_DAYS[FORTY_DAYS.day <= 12]
# Across the century's turn, and of a long history: a two-digit year names
# the latest year not after this one, 99 1999, 62 1962.
TURN_OF_THE_CENTURY = pd.bdate_range("1999-12-01", periods=40)
LONG_AGO = pd.bdate_range("1962-12-03", periods=40)


def write_days(path, days, form):
    """A stock's CSV with its dates written in ``form``, or in two forms, the
    first half's and the second's ("%Y-%m-%d then %d/%m/%Y")."""
    first, _, second = form.partition(" then ")
    half = len(days) // 2
    dates = list(days[:half].strftime(first)) + list(days[half:].strftime(second or first))
    pd.DataFrame({"Date": dates, "Open": 10.0, "High": 11.0, "Low": 9.0, "Close": 10.0, "Adj Close": 10.0,
                  "Volume": 1000}).to_csv(path, index=False)


def told(dayfirst):
    """The keyword only where the test gives one, as a caller who leaves it out."""
    return {} if dayfirst is None else {"dayfirst": dayfirst}


# The days, how they are written, and the order the caller tells (None: none).
DATES_READ = [
    (FORTY_DAYS, "%Y-%m-%d", None),
    (FORTY_DAYS, "%Y-%m-%dT%H:%M:%S", None),
    (FORTY_DAYS, "%d/%m/%Y", None),
    (FORTY_DAYS, "%m/%d/%Y", None),
    (FORTY_DAYS, "%d.%m.%Y", None),
    (FORTY_DAYS, "%d-%m-%Y %H:%M", None),
    (EARLY_DAYS, "%d/%m/%Y", True),
    (EARLY_DAYS, "%m/%d/%Y", False),
    (FORTY_DAYS, "%m/%d/%y", None),
    (FORTY_DAYS, "%d/%m/%y", None),
    (FORTY_DAYS, "%d.%m.%y %H:%M", None),
    (TURN_OF_THE_CENTURY, "%m/%d/%y", None),
    (LONG_AGO, "%d.%m.%y", None),
    (EARLY_DAYS, "%d/%m/%y", True),
    (EARLY_DAYS, "%m/%d/%y", False),
]


@pytest.mark.parametrize("days, form, dayfirst", DATES_READ,
                         ids=["iso", "iso-with-time", "day-first", "month-first", "day-first-dots",
                              "day-first-dashes-with-time", "either-order-told-day-first",
                              "either-order-told-month-first", "two-digit-year-month-first",
                              "two-digit-year-day-first", "two-digit-year-day-first-dots-with-time",
                              "two-digit-year-turn-of-the-century", "two-digit-year-long-ago",
                              "two-digit-year-either-order-told-day-first",
                              "two-digit-year-either-order-told-month-first"])
def test_read_stock_reads_each_date_on_its_day(tmp_path, days, form, dayfirst):
    from stock_csv import read_stock

    write_days(tmp_path / "orcl.csv", days, form)
    assert list(read_stock("ORCL", tmp_path / "orcl.csv", **told(dayfirst)).index) == list(days)


# Date columns that do not say which day each date is, and what the error says.
DATES_REFUSED = [
    (EARLY_DAYS, "%d/%m/%Y", None, ["'02/01/2014': 02 January 2014 or 01 February 2014",
                                    "say which with dayfirst=True or dayfirst=False",
                                    "read_stocks(files, dayfirst=...)", "or save the dates as YYYY-MM-DD"]),
    (FORTY_DAYS, "%Y-%m-%d then %d/%m/%Y", None, ["dates of more than one form, '2014-01-02' and '30/01/2014'",
                                                  "save them all as YYYY-MM-DD"]),
    (FORTY_DAYS, "%d/%m/%Y then %d.%m.%Y", None, ["dates of more than one form, '02/01/2014' and '30.01.2014'"]),
    (FORTY_DAYS, "%d/%m/%Y", False, ["'13/01/2014' is no date month-first",
                                     "leave dayfirst=False out to have the dates tell"]),
    (EARLY_DAYS, "%m/%d/%y", None, ["'01/02/14': 01 February 2014 or 02 January 2014",
                                    "say which with dayfirst=True or dayfirst=False"]),
    (FORTY_DAYS, "%m/%d/%Y then %m/%d/%y", None, ["dates of more than one form, '01/02/2014' and '01/30/14'"]),
    (FORTY_DAYS, "%d/%m/%y", False, ["'13/01/14' is no date month-first",
                                     "leave dayfirst=False out to have the dates tell"]),
]


@pytest.mark.parametrize("days, form, dayfirst, said", DATES_REFUSED,
                         ids=["either-order", "iso-and-day-first", "slashes-and-dots", "told-the-wrong-order",
                              "two-digit-year-either-order", "four-and-two-digit-years",
                              "two-digit-year-told-the-wrong-order"])
def test_read_stock_names_the_file_whose_dates_do_not_say_their_day(tmp_path, days, form, dayfirst, said):
    from stock_csv import read_stock

    write_days(tmp_path / "orcl.csv", days, form)
    with pytest.raises(ValueError) as raised:
        read_stock("ORCL", tmp_path / "orcl.csv", **told(dayfirst))
    message = str(raised.value)
    assert message.startswith(f"{tmp_path / 'orcl.csv'}: column 'Date': "), message
    for words in said:
        assert words in message, message


PRICE_ABOVE_ZERO = "a price must be above 0"


@pytest.mark.parametrize("column, value, rule", [
    ("Close", "0", PRICE_ABOVE_ZERO), ("Adj Close", "-1.5", PRICE_ABOVE_ZERO), ("Open", "0.0", PRICE_ABOVE_ZERO),
    ("Low", "-0.01", PRICE_ABOVE_ZERO),
    ("Close", "inf", "a price must be above 0 and finite"), ("High", "Infinity", "a price must be above 0 and finite"),
    ("Volume", "-inf", "a volume must be finite"), ("Volume", "Infinity", "a volume must be finite"),
])
def test_read_stock_names_the_column_and_date_of_a_price_not_above_zero_or_an_infinite_number(
    tmp_path, column, value, rule
):
    """A Close of 0 would put inf into the day's prices (Adj Close / Close), a
    negative or an infinite price would reach the factor, whose error names no file."""
    from stock_csv import read_stock

    write_days(tmp_path / "orcl.csv", FORTY_DAYS, "%Y-%m-%d")
    bars = pd.read_csv(tmp_path / "orcl.csv", dtype=str)
    bars.loc[2, column] = value
    bars.to_csv(tmp_path / "orcl.csv", index=False)
    with pytest.raises(ValueError) as raised:
        read_stock("ORCL", tmp_path / "orcl.csv")
    message = str(raised.value)
    assert message.startswith(f"{tmp_path / 'orcl.csv'}: column {column!r} holds {float(value)} at 2014-01-06"), message
    assert rule in message, message


def test_read_stock_leaves_an_empty_price_missing(tmp_path):
    from stock_csv import read_stock

    write_days(tmp_path / "orcl.csv", FORTY_DAYS, "%Y-%m-%d")
    bars = pd.read_csv(tmp_path / "orcl.csv", dtype=str)
    bars.loc[2, "Close"] = ""
    bars.to_csv(tmp_path / "orcl.csv", index=False)
    stock = read_stock("ORCL", tmp_path / "orcl.csv")
    assert stock.iloc[2].isna().all() and stock.drop(stock.index[2]).notna().all(axis=None)


# The quick start as a newcomer runs it: a script in a fresh interpreter, so
# each module of the library is imported when the script first needs it.
BENCHMARK_SERVED = (
    "import yfinance\nfrom fake_yfinance import FakeYahooFinance\n"
    "yfinance.download = FakeYahooFinance(known=['VT']).download\n"
)


def test_quick_start_as_a_fresh_script_logs_no_info_line(tmp_path):
    write_stock_csvs(tmp_path)
    shutil.copy(READER, tmp_path)  # beside the script, as the README says
    process = start_python(BENCHMARK_SERVED + quick_start_code(), cwd=tmp_path, MPLBACKEND="Agg")
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    assert process.returncode == 0, err[-3000:]
    assert "train_results" in out
    # Without the quick start's logging line its 40-trial fit logs some 135 lines here.
    assert [line for line in err.splitlines() if line.startswith("INFO:") or not line.strip()] == []
