"""What a download changes for its length and gives back (yfinance's
session, its logger's handlers, the thread's deadline and the request's
watchdog) is given back whatever ends it: a Ctrl-C at any line of the
package, of ``contextlib`` or of a library's ``__enter__`` and ``__exit__``
that the download runs, its KeyboardInterrupt kept as a notebook keeps it,
then let go.

The libraries' downloads are stand-ins that touch what theirs touch: the
session yfinance is given, a line on yfinance's logger, a request sent."""

import contextlib
import logging
import types

import pandas as pd
import pytest
import requests
import yfinance as yf
from curl_cffi import requests as curl_requests

from fake_yfinance import FakeYahooFinance
from hard_cap import within_hard_cap
from yfinance_loopback import DEAD_PROXY, route_yfinance_through
from tarnwick.connections import _bounded_http, _socket_watchdog, _yfinance_session
from tarnwick.connections.binance import _candle_cleaning, _candle_download
from tarnwick.utils.results import _benchmark
from whole_change_presses import faults_of_presses_at_every_line, pressed_as_its_entry_returns


@pytest.fixture
def users_yfinance(monkeypatch):
    """yfinance as a user set it up: a session and a logger handler of theirs."""
    route_yfinance_through(DEAD_PROXY, monkeypatch)  # yfinance's caches kept out of the user's folder
    yf_logger = logging.getLogger("yfinance")
    monkeypatch.setattr(yf_logger, "handlers", [logging.NullHandler()])
    monkeypatch.setattr(yf_logger, "propagate", True)
    yf.Ticker("USER", session=curl_requests.Session(impersonate="chrome"))
    yield
    # The tests that follow get a session like yfinance's own.
    yf.Ticker("USER", session=curl_requests.Session(impersonate="chrome"))


def free_for_another_thread(lock) -> bool:
    def free():
        if not lock.acquire(blocking=False):
            return False
        lock.release()
        return True

    return within_hard_cap(free)


def yfinance_state():
    """yfinance's session, and its locks that a download takes: one left
    taken would hold every later download of the process."""
    data = _yfinance_session._yfinance_data()
    return {"yfinance's session": data._session,
            "yfinance's cookie lock free": free_for_another_thread(data._cookie_lock),
            "yfinance's turn free": free_for_another_thread(_yfinance_session._yfinance_in_use)}


def yfinance_session_lent(monkeypatch):
    made = []

    class RecordedSession(_yfinance_session.DeadlineSession):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(_yfinance_session, "DeadlineSession", RecordedSession)

    def call():
        with _yfinance_session.download_deadline(60.0, "a test download") as session:
            yf.Ticker("VT", session=session)  # as yfinance's download takes the session it is given

    def state():
        return {"the downloads under way": list(_yfinance_session._under_way),
                "the sessions still under a deadline": [session for session in made if session.ends_at is not None],
                **yfinance_state()}

    return lambda: (call, state)


def benchmark_fetch(monkeypatch):
    """The benchmark's download, which lends yfinance a session and holds
    yfinance's log lines back; yfinance's download a stand-in."""
    fake = FakeYahooFinance(known=["VT"])

    def download(tickers, **options):
        yf.Ticker(tickers, session=options["session"])
        logging.getLogger("yfinance").error("a line of yfinance's during the download")
        return fake.download(tickers, **options)

    monkeypatch.setattr(_benchmark, "yf", types.SimpleNamespace(download=download))
    yf_logger = logging.getLogger("yfinance")

    def state():
        return {"yfinance's logger (handlers, propagate)": (list(yf_logger.handlers), yf_logger.propagate),
                "the logging found by downloads under way": list(_benchmark._found_logging),
                "the downloads under way": list(_yfinance_session._under_way),
                **yfinance_state()}

    def fetch():
        _benchmark._fetch(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-20"))

    return lambda: (fetch, state)


def yfinance_log_held_back(monkeypatch):
    # The session lent by a stand-in that changes nothing: the log's own change alone.
    session = curl_requests.Session(impersonate="chrome")
    monkeypatch.setattr(_yfinance_session, "download_deadline", lambda seconds, what: contextlib.nullcontext(session))
    return benchmark_fetch(monkeypatch)


def overall_deadline(monkeypatch):
    monkeypatch.setattr(_candle_cleaning, "clean_single_currency", lambda klines, symbol, interval: None)
    client = types.SimpleNamespace(get_historical_klines=lambda **request: [])
    connection = types.SimpleNamespace(binance_client=client)

    def call():
        _candle_download.fetch_single_currency(connection, "BTCUSDT", "1d", "2024-01-01", "2024-01-20")

    return lambda: (call, lambda: {"the thread's deadline": getattr(_bounded_http._calls, "deadline", None)})


def watchdog_bound(monkeypatch):
    monkeypatch.setattr(requests.Session, "request", lambda session, method, url, *args, **kwargs: None)

    def call():
        _bounded_http.BoundedSession().request("GET", "http://127.0.0.1:9/")

    return lambda: (call, lambda: {"the thread's watchdog": _socket_watchdog.current()})


@pytest.mark.usefixtures("users_yfinance")
@pytest.mark.parametrize(
    "site",
    [yfinance_session_lent, benchmark_fetch,
     yfinance_log_held_back, overall_deadline, watchdog_bound],
    ids=["yfinance-session-lent", "yfinance-session-lent-by-the-benchmark", "yfinance-log-held-back",
         "overall-deadline", "watchdog-bound"],
)
def test_a_press_at_any_line_of_the_download_gives_its_settings_back(site, monkeypatch):
    faults = faults_of_presses_at_every_line(site(monkeypatch))
    assert not faults, "\n".join(faults)


@pytest.mark.usefixtures("users_yfinance")
def test_a_press_as_the_download_deadline_is_entered_ends_it_before_its_block_with_yfinance_as_it_was():
    # The deadline's generator yields inside the lending of yfinance's
    # session: a press as contextlib hands the session on was held to the end
    # of the block (the download's, up to its deadline).
    def state():
        return {"the downloads under way": list(_yfinance_session._under_way), **yfinance_state()}

    before = state()
    outcome, ended_on_its_own = pressed_as_its_entry_returns(_yfinance_session.download_deadline(60.0, "a download"))
    assert isinstance(outcome, KeyboardInterrupt) and ended_on_its_own == [], (outcome, ended_on_its_own)
    assert state() == before
