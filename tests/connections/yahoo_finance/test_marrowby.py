"""Index constituents from encyclopedia pages on loopback, histories from a
fake of yfinance's download."""

import datetime
import logging
import pickle
import re
import types

import pandas as pd
import pytest

from fake_yfinance import FakeYahooFinance
from hard_cap import within_hard_cap
from tarnwick.connections._yfinance_session import DeadlineSession
from tarnwick.connections.yahoo_finance import _index_constituents, marrowby
from tarnwick.connections.yahoo_finance.marrowby import YahooFinanceConnection
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor

FAILED = "-----------------------------YAHOO FINANCE DOWNLOADING FAILED | PLEASE TRY AGAIN-----------------------------"
START, END = datetime.datetime(2022, 1, 3), datetime.datetime(2023, 6, 30)


def table(rows, cells_per_row=3):
    header = "<tr>%s</tr>" % ("<th>h</th>" * cells_per_row)
    body = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % cell for cell in row) for row in rows)
    return "<table>%s%s</table>" % (header, body)


def page(*tables):
    return "<html><body>%s</body></html>" % "".join(tables)


def filler(n):
    return [table([["x", "y", "z"]]) for _ in range(n)]


# method, page path, page with its constituents table, tickers sent to the download
INDEX_PAGES = [
    ("get_daily_historical_data_for_singapore_STI", "/wiki/Straits_Times_Index",
     page(*filler(3), table([["SGX: D05\n", "DBS"], ["SGX: O39\n", "OCBC"]])), ["D05.SI", "O39.SI"]),
    ("get_daily_historical_data_for_india_NIFTY50", "/wiki/NIFTY_50",
     page(*filler(1), table([["Reliance", "RELIANCE\n"], ["Mahindra", "M&amp;M\n"]])), ["RELIANCE.NS", "M&M.NS"]),
    ("get_daily_historical_data_for_us_SP500", "/wiki/List_of_S%26P_500_companies",
     page(table([["<a href='x'>MMM</a>\n", "3M"], ["BRK.B\n", "Berkshire"]])), ["MMM", "BRK.B"]),
    ("get_daily_historical_data_for_uk_FTSE100", "/wiki/FTSE_100_Index",
     page(*filler(3), table([["BT Group", "BT.A\n"], ["Shell", "SHEL\n"]])), ["BT.A.L", "SHEL.L"]),
]


@pytest.fixture
def fake_download(monkeypatch):
    def install(**settings):
        fake = FakeYahooFinance(**settings)
        monkeypatch.setattr(marrowby, "yf", types.SimpleNamespace(download=fake.download))
        return fake
    return install


def failure_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == " " and r.levelno == logging.INFO]


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == " " and r.levelno == logging.WARNING]


@pytest.mark.parametrize("method, path, html, tickers", INDEX_PAGES)
def test_each_index_downloads_its_constituents_in_one_call(page_server, fake_download, method, path, html, tickers):
    page_server.pages[path] = (200, html)
    fake = fake_download(known=tickers)
    frame = getattr(YahooFinanceConnection(), method)(START, END)
    [(sent, start, end, options)] = fake.calls
    assert sent == tickers and (start, end) == (START, END)
    # The one option: the session that bounds the whole download.
    assert list(options) == ["session"] and isinstance(options["session"], DeadlineSession)
    flat = [t.replace(".", "_") for t in sorted(tickers)]
    assert list(frame.columns) == [t + "_" + f for f in ("close", "high", "low", "open", "volume") for t in flat]
    assert str(frame.index.tz) == "UTC" and not frame.isna().any().any()
    assert [p for p, _ in page_server.requests] == [path]


def test_yahoo_frame_goes_straight_into_the_factor(page_server, fake_download):
    method, path, html, tickers = INDEX_PAGES[0]
    page_server.pages[path] = (200, html)
    fake_download(known=tickers)
    frame = YahooFinanceConnection().get_daily_historical_data_for_singapore_STI(START, END)
    factor = PairsTradingSerialCointegrationFactor("sti", frame, 1440, [], True)
    assert sorted(factor._securities_names_list) == ["D05_SI", "O39_SI"]


def test_failed_and_late_tickers_lose_their_columns_and_a_later_start_cuts_the_history(
        page_server, fake_download, caplog):
    # BBB starts part-way through but covers more than half of the range: kept,
    # it cuts AAA's history to its own start. LATE covers less than half.
    page_server.pages["/wiki/List_of_S%26P_500_companies"] = (200, page(table([["AAA"], ["BBB"], ["GONE"], ["LATE"]], 1)))
    fake_download(known=["AAA", "BBB", "LATE"], first_dates={"BBB": "2022-06-01", "LATE": "2023-01-02"})
    with caplog.at_level(logging.WARNING, logger=" "):
        frame = YahooFinanceConnection().get_daily_historical_data_for_us_SP500(START, END)
    assert sorted({c.split("_")[0] for c in frame.columns}) == ["AAA", "BBB"]
    assert not any("adj_close" in c for c in frame.columns) and not frame.isna().any().any()
    assert frame.index[0] == pd.Timestamp("2022-06-01", tz="UTC") and len(frame) == 389 - 107
    rule = "-" * 29
    assert warnings_logged(caplog) == [
        rule + "DROPPED LATE | ITS HISTORY STARTS 2023-01-02, COVERING 129 OF 389 DAYS" + rule,
        rule + "HISTORY CUT TO START 2022-06-01 BY THE LATE START OF BBB | 107 OF 389 ROWS REMOVED" + rule,
    ]


@pytest.mark.parametrize("html, missing", [
    (page(*filler(3), table([["SGX: D05\n"], []], 1)),
     "Row 2 of the constituents table of the index page %s has 0 cells (<td>); the reader takes the one at "
     "position 0 (a truncated page or another layout)"),
    (page(*filler(3)), "The index page %s has 3 tables (<table>); the reader takes the one at position 3 (a "
                       "truncated page or another layout)"),
    # no blank to split the cell at: skipped, and then no ticker is left
    (page(*filler(3), table([["D05\n"]], 1)), "The constituents table of the index page %s has no cell that "
                                               "reads as a ticker"),
])
def test_page_in_another_layout_takes_the_failure_path(page_server, fake_download, caplog, html, missing):
    page_server.pages["/wiki/Straits_Times_Index"] = (200, html)
    fake = fake_download(known=["D05.SI"])
    connection = YahooFinanceConnection()
    with caplog.at_level(logging.INFO, logger=" "):
        assert connection.get_daily_historical_data_for_singapore_STI(START, END) is None
    url = page_server.base_url + "/wiki/Straits_Times_Index"
    assert failure_lines(caplog) == [FAILED, "Cause: PageLayoutError: " + missing % url] and fake.calls == []


@pytest.mark.parametrize("status", [404, 429, 500])
def test_error_page_is_never_parsed(page_server, fake_download, caplog, status):
    method, path, html, tickers = INDEX_PAGES[2]
    page_server.pages[path] = (status, html)  # a constituents table on an error page
    fake = fake_download(known=tickers)
    with caplog.at_level(logging.INFO, logger=" "):
        assert YahooFinanceConnection().get_daily_historical_data_for_us_SP500(START, END) is None
    [failed, cause] = failure_lines(caplog)
    assert failed == FAILED and cause.startswith("Cause: HTTPError: %d" % status) and fake.calls == []


def test_stalled_page_times_out_into_the_failure_path(page_server, fake_download, caplog, read_timeouts_first):
    method, path, html, tickers = INDEX_PAGES[1]
    page_server.pages[path] = (200, html)
    page_server.stalled_paths.add(path)
    fake_download(known=tickers)
    with caplog.at_level(logging.INFO, logger=" "):
        assert YahooFinanceConnection().get_daily_historical_data_for_india_NIFTY50(START, END) is None
    [failed, cause] = failure_lines(caplog)
    assert failed == FAILED and cause.startswith("Cause: ReadTimeout: ")


@pytest.mark.parametrize("settings, cause", [
    ({"known": []}, "Cause: no rows (the download of 2 tickers returned nothing)"),
    ({"known": ["SHEL.L"], "first_dates": {"SHEL.L": "2030-01-01"}},
     "Cause: no rows (no complete daily bars after cleaning)"),
    ({"raises": RuntimeError("service down")}, "Cause: RuntimeError: service down"),
])
def test_nothing_downloaded_takes_the_failure_path_and_says_why(page_server, fake_download, caplog, settings, cause):
    method, path, html, tickers = INDEX_PAGES[3]
    page_server.pages[path] = (200, html)
    fake = fake_download(**settings)
    with caplog.at_level(logging.INFO, logger=" "):
        assert YahooFinanceConnection().get_daily_historical_data_for_uk_FTSE100(START, END) is None
    assert failure_lines(caplog) == [FAILED, cause] and len(fake.calls) == 1


@pytest.mark.parametrize("cell", ["AB C", "../etc", "<b></b>", "", "A" * 25, "X/Y"])
def test_unusable_ticker_rows_are_skipped_with_a_warning(page_server, fake_download, caplog, cell):
    page_server.pages["/wiki/List_of_S%26P_500_companies"] = (200, page(table([["AAA"], [cell], ["BBB"]], 1)))
    fake = fake_download(known=["AAA", "BBB"])
    with caplog.at_level(logging.INFO, logger=" "):
        frame = YahooFinanceConnection().get_daily_historical_data_for_us_SP500(START, END)
    assert fake.calls[0][0] == ["AAA", "BBB"] and len(frame.columns) == 10
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "SKIPPED UNUSABLE TICKER" in warnings[0]
    assert "/wiki/List_of_S%26P_500_companies" in warnings[0]


# Each index's cells: the ticker sent, or None for a cell skipped with a WARNING.
CELLS = [
    ("get_daily_historical_data_for_singapore_STI", "SGX: C31\n", "C31.SI"),
    ("get_daily_historical_data_for_singapore_STI", " SGX: C31 ", "C31.SI"),
    ("get_daily_historical_data_for_singapore_STI", "SGX: A B\n", None),  # A is another exchange's ticker
    ("get_daily_historical_data_for_singapore_STI", "C31\n", None),
    ("get_daily_historical_data_for_singapore_STI", "SGX:  C31", None),
    ("get_daily_historical_data_for_singapore_STI", "SGX: C31.\n", "C31.SI"),
    ("get_daily_historical_data_for_singapore_STI", "SGX: \n", None),
    ("get_daily_historical_data_for_uk_FTSE100", "\n", None),
    ("get_daily_historical_data_for_uk_FTSE100", ".", None),
    ("get_daily_historical_data_for_uk_FTSE100", "BP.\n", "BP.L"),  # the dot is not doubled
    ("get_daily_historical_data_for_uk_FTSE100", "BT.A\n", "BT.A.L"),
    ("get_daily_historical_data_for_uk_FTSE100", "BP PLC", None),
    ("get_daily_historical_data_for_india_NIFTY50", "RELIANCE.", "RELIANCE.NS"),
    ("get_daily_historical_data_for_india_NIFTY50", "M&amp;M\n", "M&M.NS"),
    ("get_daily_historical_data_for_us_SP500", "BRK.B\n", "BRK.B"),
    ("get_daily_historical_data_for_us_SP500", "BF B", None),
]


# A ticker each page reads as usual, sent after the cell under test.
USUAL = {"get_daily_historical_data_for_singapore_STI": ("SGX: D05", "D05.SI"),
         "get_daily_historical_data_for_uk_FTSE100": ("SHEL", "SHEL.L"),
         "get_daily_historical_data_for_india_NIFTY50": ("INFY", "INFY.NS"),
         "get_daily_historical_data_for_us_SP500": ("MMM", "MMM")}
SETTINGS = {"get_daily_historical_data_for_singapore_STI": _index_constituents.SINGAPORE_STI,
            "get_daily_historical_data_for_uk_FTSE100": _index_constituents.UK_FTSE100,
            "get_daily_historical_data_for_india_NIFTY50": _index_constituents.INDIA_NIFTY50,
            "get_daily_historical_data_for_us_SP500": _index_constituents.US_SP500}


@pytest.mark.parametrize("method, cell, ticker", CELLS)
def test_a_cell_is_one_ticker_of_its_exchange_or_skipped(page_server, fake_download, caplog, method, cell, ticker):
    settings = SETTINGS[method]
    usual_cell, usual_ticker = USUAL[method]
    rows = [["name", "name"], ["name", "name"]]
    rows[0][settings.ticker_row_index], rows[1][settings.ticker_row_index] = cell, usual_cell
    page_server.pages[settings.url] = (200, page(*filler(settings.constituents_table_soup_index), table(rows, 2)))
    fake = fake_download(known=[usual_ticker])
    with caplog.at_level(logging.WARNING, logger=" "):
        getattr(YahooFinanceConnection(), method)(START, END)
    assert fake.calls[0][0] == ([ticker] if ticker else []) + [usual_ticker]
    shown = cell.replace("&amp;", "&")
    skipped = ["-" * 29 + "SKIPPED UNUSABLE TICKER CELL %r FROM %s" % (shown, settings.url) + "-" * 29]
    assert warnings_logged(caplog) == ([] if ticker else skipped)


def test_dates_by_position_keyword_and_default(page_server, fake_download, fix_now):
    method, path, html, tickers = INDEX_PAGES[2]
    page_server.pages[path] = (200, html)
    fake = fake_download(known=tickers)
    fix_now(marrowby, datetime.datetime(2023, 3, 1, 9, 30))
    connection = YahooFinanceConnection()
    connection.get_daily_historical_data_for_us_SP500()
    connection.get_daily_historical_data_for_us_SP500(START)
    connection.get_daily_historical_data_for_us_SP500(end=END)
    assert [call[1:3] for call in fake.calls] == [
        (datetime.datetime(1995, 5, 22), datetime.datetime(2023, 3, 1, 9, 30)),
        (START, datetime.datetime(2023, 3, 1, 9, 30)),
        (datetime.datetime(1995, 5, 22), END),
    ]


@pytest.mark.parametrize("args, kwargs", [((START, END, 1), {}), ((), {"period": "1y"}), ((START,), {"start": START})])
def test_bad_arguments_raise_before_any_request(page_server, fake_download, args, kwargs):
    fake = fake_download(known=[])
    with pytest.raises(TypeError):
        YahooFinanceConnection().get_daily_historical_data_for_uk_FTSE100(*args, **kwargs)
    assert page_server.requests == [] and fake.calls == []


def test_object_takes_no_state_and_refuses_pickling():
    connection = YahooFinanceConnection(1, key="ignored")
    with pytest.raises(AttributeError):
        connection.cache = {}
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(connection)


def test_history_download_ends_at_its_deadline(page_server, yahoo_behind_dripping_proxy, caplog, monkeypatch):
    # yfinance's own code, every request of which meets a proxy that drips its headers.
    method, path, html, tickers = INDEX_PAGES[0]
    page_server.pages[path] = (200, html)
    monkeypatch.setattr(marrowby, "DOWNLOAD_DEADLINE_SECONDS", 2.0)
    with caplog.at_level(logging.INFO, logger=" "):
        assert within_hard_cap(getattr(YahooFinanceConnection(), method), START, END) is None
    *_, failed, cause = failure_lines(caplog)
    assert failed == FAILED
    assert re.fullmatch(r"Cause: DownloadDeadlineExceeded: The yfinance download of 2 tickers did not end within "
                        r"the 2 s deadline \(cut during the request to https://[a-z0-9.]+\.yahoo\.com\S*\)", cause)
    assert all(target.endswith(".yahoo.com:443") for target in yahoo_behind_dripping_proxy.requests)
