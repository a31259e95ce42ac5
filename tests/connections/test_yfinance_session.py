"""The session handed to yfinance: every request of a download ends by the
download's deadline, a request that yfinance's own limit ended is not taken
for a cut, the session yfinance keeps afterwards cuts nothing, a session the
user gave yfinance (before a download or during it) is the one it uses once a
download is over, a process forked during a download downloads in turn, and a
fork meets no error with a yfinance release that keeps its state otherwise."""

import contextlib
import datetime
import json
import logging.handlers
import os
import select
import signal
import time
import types
import urllib.parse

import pytest
import yfinance as yf
from curl_cffi import requests as curl_requests
from curl_cffi.requests.exceptions import Timeout
from yfinance.data import YfData
from yfinance.exceptions import YFRateLimitError

from hard_cap import HARD_CAP_SECONDS, running_within_hard_cap, within_hard_cap
from study_processes import PROCESS_SECONDS, start_python
from yfinance_loopback import DEAD_PROXY, route_yfinance_through
from tarnwick.connections._yfinance_session import DownloadDeadlineExceeded, download_deadline
from tarnwick.connections.yahoo_finance import marrowby
from tarnwick.connections.yahoo_finance.marrowby import YahooFinanceConnection
from tarnwick.utils.results import _benchmark, brummage

START, END = datetime.datetime(2024, 1, 2), datetime.datetime(2024, 2, 1)
# The NIFTY 50 page: constituents in the second table, tickers in the second cell.
NIFTY_PAGE = ("<html><body><table><tr><th>x</th></tr></table><table><tr><th>Company</th><th>Symbol</th></tr>"
              "<tr><td>A Co</td><td>AAA</td></tr></table></body></html>")


def get_within_download(url, deadline_seconds, **request_options):
    with download_deadline(deadline_seconds, "the download of X") as session:
        with pytest.raises(Timeout):
            session.get(url, **request_options)


@pytest.mark.parametrize("request_options", [{}, {"timeout": None}, {"timeout": 30.0}, {"timeout": (10.0, 20.0)}])
def test_a_request_ends_at_the_downloads_deadline(page_server, request_options):
    # The error names the address without its query (which may carry a secret).
    page_server.hostile_paths["/drip?crumb=secret"] = "drip-headers"
    url = page_server.base_url + "/drip"
    with pytest.raises(DownloadDeadlineExceeded) as excinfo:
        within_hard_cap(get_within_download, url + "?crumb=secret", 1.0, **request_options)
    assert str(excinfo.value) == (
        "The download of X did not end within the 1 s deadline (cut during the request to %s)" % url)


def test_a_request_ended_by_its_own_shorter_limit_is_not_a_cut(page_server):
    page_server.hostile_paths["/drip"] = "drip-headers"
    within_hard_cap(get_within_download, page_server.base_url + "/drip", 30.0, timeout=0.5)


def test_the_session_yfinance_keeps_cuts_nothing_afterwards(page_server):
    page_server.pages["/ok"] = (200, "<p>ok</p>")
    with download_deadline(0.0, "the download of X") as session:
        pass
    assert session.get(page_server.base_url + "/ok", timeout=30.0).text == "<p>ok</p>"


class UsersOwnSession(curl_requests.Session):
    """A session a user gives yfinance (one with a proxy of their own, say):
    it records the addresses asked of it and answers none, so nothing leaves
    the machine."""

    def __init__(self):
        super().__init__(impersonate="chrome")
        self.asked = []

    def request(self, method, url, *args, **kwargs):
        self.asked.append(url)
        raise curl_requests.exceptions.ConnectionError("the user's proxy is out of the tests' reach")


@pytest.fixture
def users_session():
    session = UsersOwnSession()
    yf.Ticker("USER", session=session)  # how a user gives yfinance a session of their own
    yield session
    # The tests that follow get a session like yfinance's own.
    yf.Ticker("USER", session=curl_requests.Session(impersonate="chrome"))


def asked_of_the_users_session_next(users_session):
    """The addresses that a later plain yfinance call of the user's asks of the user's session."""
    asked_before = len(users_session.asked)
    with contextlib.suppress(Exception):  # the session answers nothing
        within_hard_cap(yf.Ticker("LATER").history, period="5d")
    return users_session.asked[asked_before:]


def benchmark_download():
    _benchmark.forget_fetches()
    try:
        return brummage.download_benchmark_close(START, END)
    finally:
        _benchmark.forget_fetches()


def index_download():
    return YahooFinanceConnection().get_daily_historical_data_for_india_NIFTY50(START, END)


def download_then_rate_limited(*args, **kwargs):
    yf.download(*args, **kwargs)
    raise YFRateLimitError()


@pytest.mark.parametrize("ending", ["returns", "cut", "raises"])
@pytest.mark.parametrize("download", [benchmark_download, index_download], ids=["benchmark", "index"])
def test_yfinance_uses_the_users_session_again_after_a_download(request, page_server, users_session, monkeypatch,
                                                                  download, ending):
    # yfinance's own download code, whose requests fail at once ("returns": it
    # returns a table without rows), meet a proxy that drips its headers until
    # the deadline cuts them ("cut"), or after which yfinance raises ("raises").
    page_server.pages["/wiki/NIFTY_50"] = (200, NIFTY_PAGE)
    if ending == "cut":
        request.getfixturevalue("yahoo_behind_dripping_proxy")
        monkeypatch.setattr(_benchmark, "DOWNLOAD_DEADLINE_SECONDS", 1.0)
        monkeypatch.setattr(marrowby, "DOWNLOAD_DEADLINE_SECONDS", 1.0)
    else:
        route_yfinance_through(DEAD_PROXY, monkeypatch)
    if ending == "raises":
        rate_limited = types.SimpleNamespace(download=download_then_rate_limited)
        monkeypatch.setattr(_benchmark, "yf", rate_limited)
        monkeypatch.setattr(marrowby, "yf", rate_limited)
    within_hard_cap(download)
    assert users_session.asked == []  # the download went through a session of ours, under its deadline
    asked = asked_of_the_users_session_next(users_session)
    assert asked and all(urllib.parse.urlsplit(url).hostname.endswith(".yahoo.com") for url in asked)


def yfinance_crumb(monkeypatch, fetched):
    """yfinance's cookie and crumb fetched before (a download's first request
    is then for data, made outside yfinance's cookie lock) or not yet (it is
    for the cookie, made holding that lock)."""
    data = YfData()
    monkeypatch.setattr(data, "_cookie_strategy", "basic")
    monkeypatch.setattr(data, "_cookie", True if fetched else None)
    monkeypatch.setattr(data, "_crumb", "crumb-fetched-before" if fetched else None)


@pytest.mark.parametrize("download", [benchmark_download, index_download], ids=["benchmark", "index"])
def test_a_session_the_user_sets_during_a_download_is_yfinances_afterwards(page_server, users_session,
                                                                          yahoo_behind_dripping_proxy, monkeypatch,
                                                                          download):
    page_server.pages["/wiki/NIFTY_50"] = (200, NIFTY_PAGE)
    # Else setting a session waits for the download's cookie request (yfinance holds its lock for it).
    yfinance_crumb(monkeypatch, fetched=True)
    set_meanwhile = UsersOwnSession()
    with running_within_hard_cap(download):
        assert yahoo_behind_dripping_proxy.asked.wait(HARD_CAP_SECONDS)
        yf.Ticker("USER", session=set_meanwhile)
        yahoo_behind_dripping_proxy.release.set()
    assert asked_of_the_users_session_next(set_meanwhile)
    assert users_session.asked == []


# The child's download meets a proxy that drips, under a 1 s deadline.
CHILD_DOWNLOAD_CAP_SECONDS = 10.0


def in_forked_child(call):
    """``call()`` in a child forked now, which writes what it returns (or the
    error it raised) to a pipe and exits at once, past the parent's clean-up;
    the parent waits for it at most ``HARD_CAP_SECONDS`` and then kills it
    (None)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, call().encode())
        except BaseException as error:  # noqa: BLE001  (reported to the parent, which fails on it)
            os.write(write_end, repr(error).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    ended = False
    try:
        ended = bool(select.select([read_end], [], [], HARD_CAP_SECONDS)[0])
        return os.read(read_end, 65536).decode() if ended else None
    finally:
        os.close(read_end)
        if not ended:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


# Timed: the child's download, its deadline of 1 s included, must end within CHILD_DOWNLOAD_CAP_SECONDS.
@pytest.mark.serial
@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")
@pytest.mark.parametrize("crumb_fetched", [False, True], ids=["in-the-cookie-request", "in-a-data-request"])
def test_a_child_forked_during_a_download_downloads_under_its_deadline(users_session, yahoo_behind_dripping_proxy,
                                                                       monkeypatch, crumb_fetched):
    # multiprocessing forks so on Linux; the child has only the forking thread, not the download's.
    yfinance_crumb(monkeypatch, fetched=crumb_fetched)

    def download_in_the_child():
        yf_logger = logging.getLogger("yfinance")
        # The parent's download holds yfinance's lines back: not the child's logger's.
        logging_as_found = yf_logger.propagate and not any(
            isinstance(handler, logging.handlers.BufferingHandler) for handler in yf_logger.handlers)
        started = time.monotonic()
        benchmark_download()
        seconds = time.monotonic() - started
        users_session_next = bool(asked_of_the_users_session_next(users_session))
        return json.dumps({"seconds": seconds, "users_session_next": users_session_next,
                           "logging_as_found": logging_as_found})

    with running_within_hard_cap(benchmark_download):
        assert yahoo_behind_dripping_proxy.asked.wait(HARD_CAP_SECONDS)
        monkeypatch.setattr(_benchmark, "DOWNLOAD_DEADLINE_SECONDS", 1.0)  # the child's; the parent's is running
        report = in_forked_child(download_in_the_child)
        yahoo_behind_dripping_proxy.release.set()
    assert report is not None, "the child's download was still running after %g s" % HARD_CAP_SECONDS
    assert report.startswith("{"), report  # else what the child raised
    outcome = json.loads(report)
    assert outcome["seconds"] < CHILD_DOWNLOAD_CAP_SECONDS
    # The child's yfinance uses the session it had before the parent's download.
    assert outcome["users_session_next"]
    assert outcome["logging_as_found"]


# A process forks, beside a download or not, with a yfinance release whose
# data object is not kept where this one keeps it.
FORK_WITH_ANOTHER_YFINANCE = (
    "import os, sys\n"
    "from tarnwick.connections import _yfinance_session\n"
    "class YfData:\n"
    "    pass\n"
    "_yfinance_session.YfData = YfData\n"
    "def fork():\n"
    "    pid = os.fork()\n"
    "    if pid == 0:\n"
    "        os._exit(0)\n"
    "    os.waitpid(pid, 0)\n"
    "if sys.argv[1] == 'during-a-download':\n"
    "    with _yfinance_session.download_deadline(60.0, 'a download'):\n"
    "        fork()\n"
    "else:\n"
    "    fork()\n"
    "print('forked', flush=True)\n"
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="forks")
@pytest.mark.parametrize("when", ["no-download", "during-a-download"])
def test_a_fork_with_a_yfinance_that_keeps_its_data_otherwise_reports_no_error(tmp_path, when):
    process = start_python(FORK_WITH_ANOTHER_YFINANCE, tmp_path, args=[when])
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    assert (process.returncode, out) == (0, "forked\n"), err
    assert "Exception ignored" not in err, err
