"""Ctrl-C pressed at every line event of a benchmark download in turn, its
KeyboardInterrupt kept as a notebook keeps it, and what each press left of
yfinance otherwise than the user set it up; run by ``python -c`` in a
process of its own (``sweep``): a lock of yfinance's that a press kept
would hang every later yfinance call of the process, the test run's too.

yfinance as the user set it up: a handler of theirs on its logger, which
propagates, and a session of theirs; its download is a fake that logs a
line and takes the session it is given, as yfinance's own does. yfinance is
called from other threads, under the hard cap: a kept lock shows as a fault."""

import contextlib
import logging
import signal
import socket

import pandas as pd
import pytest
import yfinance as yf
from curl_cffi import requests as curl_requests

from conftest import _loopback_only
from fake_yfinance import FakeYahooFinance
from hard_cap import within_hard_cap
from line_event_presses import LineEventPresses, count_line_events
from yfinance_loopback import DEAD_PROXY, route_yfinance_through
from tarnwick.utils.results import _benchmark, brummage

RANGE = (pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-20"))
LOCK_KEPT = "a yfinance call from another thread still waited at the hard cap: a lock of the download was kept"
# The code pressed: all of the package's in the fetch, or the benchmark
# module's alone (its logger swap, apart from the session's swap beneath it).
PRESSED_CODE = {"the-whole-fetch": None, "the-benchmark-module": [_benchmark.__file__]}


class UsersHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


class UsersSession(curl_requests.Session):
    """A session the user gave yfinance: it records what it is asked and answers nothing."""

    def __init__(self):
        super().__init__(impersonate="chrome")
        self.asked = []

    def request(self, method, url, *args, **kwargs):
        self.asked.append(url)
        raise curl_requests.exceptions.ConnectionError("the user's session answers nothing here")


def set_up_as_the_user(handler, session):
    yf_logger = logging.getLogger("yfinance")
    yf_logger.handlers, yf_logger.propagate = [handler], True
    yf.Ticker("USER", session=session)  # how a user gives yfinance a session of their own


def fetch():
    _benchmark.forget_fetches()
    return brummage.download_benchmark_close(*RANGE)


def users_later_call():
    with contextlib.suppress(Exception):  # the user's session answers nothing
        yf.Ticker("LATER").history(period="5d")


def left_behind(handler, session, control):
    """What the press left otherwise than the user had it: a list of faults."""
    faults = []
    yf_logger = logging.getLogger("yfinance")
    if yf_logger.handlers != [handler] or yf_logger.propagate is not True:
        faults.append("yfinance's logger: handlers %r, propagate %r" % (yf_logger.handlers, yf_logger.propagate))
    heard = len(handler.messages)
    yf_logger.warning("after the press")
    if handler.messages[heard:] != ["after the press"]:
        faults.append("a line logged to yfinance did not reach the user's handler")
    asked = len(session.asked)
    try:
        again = within_hard_cap(fetch)  # the same fetch, in another thread
        within_hard_cap(users_later_call)
    except AssertionError:
        return faults + [LOCK_KEPT]
    if not again.equals(control):
        faults.append("the same fetch again gave %r" % again)
    if len(session.asked) == asked:
        faults.append("yfinance's next call did not go through the user's session")
    return faults


def sweep(code):
    """Prints a line per press that left a fault, then the number of line events."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(socket.socket, "connect", _loopback_only)  # as in the test run
        route_yfinance_through(DEAD_PROXY, monkeypatch)  # yfinance's caches kept out of the user's folder
        handler, session, fake = UsersHandler(), UsersSession(), FakeYahooFinance(known=["VT"])
        set_up_as_the_user(handler, session)

        def download(tickers, **options):
            yf.Ticker(tickers, session=options["session"])
            logging.getLogger("yfinance").error("a line of yfinance's during the download")
            return fake.download(tickers, **options)

        monkeypatch.setattr(brummage.yf, "download", download)
        control = fetch()
        assert not control.empty and handler.messages == []  # held back from the user's handler too
        files = PRESSED_CODE[code]
        events = count_line_events(fetch, files)
        kept = []
        for at in range(events):
            presses, found_at_the_end = LineEventPresses(files), []

            def pressed_fetch():
                try:
                    return fetch()
                finally:
                    found_at_the_end.append(signal.getsignal(signal.SIGINT))

            kept.append(presses.run(pressed_fetch, at=at))  # with its frames, as a notebook keeps it
            faults = [] if isinstance(kept[-1], KeyboardInterrupt) else ["it returned %r" % (kept[-1],)]
            if found_at_the_end != [signal.default_int_handler]:
                faults.append("SIGINT handler %r" % found_at_the_end)
            faults += left_behind(handler, session, control)
            if faults:
                print("%s: %s" % (presses.pressed_where, "; ".join(faults)), flush=True)
                if LOCK_KEPT in faults:
                    break  # every later yfinance call waits for it too
                set_up_as_the_user(handler, session)  # each press judged alone
        print("%d line events" % events, flush=True)
