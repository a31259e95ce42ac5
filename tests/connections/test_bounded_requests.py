"""Every page, ping and candle request ends: servers on loopback that drip
their headers or bodies, never stop or send too much meet the request's
deadline and size cap, and one symbol's paged candles meet the download's
deadline. Each call runs under a cap of the test's own (``hard_cap``), far
above the deadlines, so that a hang fails instead of holding the run."""

import datetime
import logging

import pytest
import requests

from hard_cap import within_hard_cap
from loopback_servers import BODY_FRAMINGS, TlsDripServer, kline_row, serving
from tarnwick.connections import _bounded_http, _web_pages
from tarnwick.connections.binance import _candle_download
from tarnwick.connections.binance.ostrelle import BinanceConnection
from tarnwick.connections.yahoo_finance.marrowby import YahooFinanceConnection

# What each misbehaviour runs into first under the tests' limits (conftest.py).
HOSTILE = [("drip-headers", "deadline"), ("drip", "deadline"), ("endless", "deadline"), ("flood", "size"),
           ("huge-declared", "size")]
DAY_MS = 86_400_000
MINUTE_MS = 60_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC


@pytest.fixture(params=HOSTILE, ids=["-".join(case) for case in HOSTILE])
def hostile(request):
    """A misbehaviour and the limit it meets: a short deadline where that is
    the deadline; else the deadline lies far past the size cap."""
    behaviour, limit = request.param
    if limit == "deadline":
        request.getfixturevalue("deadline_first")
    return behaviour, limit


def limit_text(kind):
    if kind == "deadline":
        return "did not arrive whole within the %g s deadline" % _bounded_http.REQUEST_DEADLINE_SECONDS
    return "is larger than the %d-byte limit" % _bounded_http.MAX_RESPONSE_BYTES


@pytest.fixture
def connection(exchange):
    return BinanceConnection("key", "secret")


def test_coin_page_fails_naming_address_and_limit(page_server, connection, hostile):
    behaviour, limit = hostile
    page_server.hostile_paths["/"] = behaviour
    with pytest.raises(_bounded_http.ResponseLimitExceeded) as excinfo:
        within_hard_cap(connection.scrape_top_x_coins_from_coingecko)
    assert str(excinfo.value) == "The response of %s/ %s" % (page_server.base_url, limit_text(limit))
    assert isinstance(excinfo.value, requests.RequestException)


def test_index_page_fails_into_the_failure_path_with_its_cause(page_server, caplog, hostile):
    behaviour, limit = hostile
    page_server.hostile_paths["/wiki/NIFTY_50"] = behaviour
    with caplog.at_level(logging.INFO, logger=" "):
        assert within_hard_cap(YahooFinanceConnection().get_daily_historical_data_for_india_NIFTY50) is None
    *_, failed, cause = [r.getMessage() for r in caplog.records if r.name == " "]
    assert "YAHOO FINANCE DOWNLOADING FAILED" in failed
    address = page_server.base_url + "/wiki/NIFTY_50"
    assert cause == "Cause: ResponseLimitExceeded: The response of %s %s" % (address, limit_text(limit))


# Timed: the other symbol's requests must end within the short deadline too.
@pytest.mark.serial
def test_candle_request_fails_that_symbol_only(exchange, connection, caplog, hostile):
    behaviour, limit = hostile
    exchange.klines["AAAUSDT"] = [kline_row(T0 + i * DAY_MS, 100 + i, 101 + i, 99 + i, 100 + i, 10, DAY_MS)
                                  for i in range(10)]
    exchange.hostile_symbols["BADUSDT"] = behaviour
    with caplog.at_level(logging.WARNING, logger=" "):
        frame = within_hard_cap(connection.get_daily_historical_data_for_cryptocurrencies,
                                ["BADUSDT", "AAAUSDT"], end=datetime.datetime(2024, 2, 1), n_jobs=1)
    assert [c.split("_")[0] for c in frame.columns[::5]] == ["AAAUSDT"]
    failed, cause = [r.getMessage() for r in caplog.records if r.name == " "]
    assert "DOWNLOAD FAILED FOR BADUSDT" in failed
    # The address without its query (which may carry a signature).
    address = exchange.api_url + "/v3/klines"
    assert cause == "Cause: ResponseLimitExceeded: The response of %s %s" % (address, limit_text(limit))


def test_exchange_ping_fails_naming_address_and_limit(exchange, hostile):
    behaviour, limit = hostile
    exchange.hostile_ping = behaviour
    with pytest.raises(_bounded_http.ResponseLimitExceeded) as excinfo:
        within_hard_cap(BinanceConnection, "key", "secret")
    assert str(excinfo.value) == "The response of %s/v3/ping %s" % (exchange.api_url, limit_text(limit))


# Timed: the quick symbol's two requests must end within the symbols' deadline.
@pytest.mark.serial
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_paged_candle_download_ends_at_the_symbols_deadline(exchange, connection, caplog, monkeypatch, n_jobs):
    # Each page arrives whole, well within its own deadline, but one symbol's
    # 30 pages take far longer than the symbol's deadline (the client alone
    # pauses 10 s: a second after every third page); the other symbol, two
    # quick requests, is unharmed. A page's own deadline and its read timeout
    # lie far past the symbol's deadline (conftest.py): however slow the
    # machine, only that deadline can cut a page.
    monkeypatch.setitem(_candle_download.SYMBOL_DEADLINE_SECONDS, "1m", 5.0)
    exchange.klines["SLOWUSDT"] = [kline_row(T0 + i * MINUTE_MS, 100, 101, 99, 100, 10, MINUTE_MS)
                                   for i in range(30_000)]
    exchange.paced_symbols.add("SLOWUSDT")
    exchange.klines["AAAUSDT"] = [kline_row(T0 + i * MINUTE_MS, 100, 101, 99, 100, 10, MINUTE_MS) for i in range(30)]
    with caplog.at_level(logging.WARNING, logger=" "):
        frame = within_hard_cap(connection.get_minute_historical_data_for_cryptocurrencies,
                                ["SLOWUSDT", "AAAUSDT"], datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 22),
                                n_jobs=n_jobs)
    assert [c.split("_")[0] for c in frame.columns[::5]] == ["AAAUSDT"]
    if n_jobs == 1:  # the worker of n_jobs=2 logs in its own process
        failed, cause = [r.getMessage() for r in caplog.records if r.name == " "]
        assert "DOWNLOAD FAILED FOR SLOWUSDT" in failed
        assert cause == ("Cause: ResponseLimitExceeded: The candle download of SLOWUSDT did not end within the 5 s "
                         "deadline (cut during the request to %s/v3/klines)" % exchange.api_url)


def test_limits_reach_download_workers(exchange, connection, monkeypatch):
    # Room for the ping's answer, not for a candle's: only a worker that got
    # the limit set here fails its symbol.
    monkeypatch.setattr(_bounded_http, "MAX_RESPONSE_BYTES", 100)
    exchange.klines["AAAUSDT"] = [kline_row(T0, 100, 101, 99, 100, 10, DAY_MS)]
    with pytest.raises(Exception, match="No candles were downloaded"):
        connection.get_daily_historical_data_for_cryptocurrencies(["AAAUSDT"], n_jobs=2)


def test_a_redirect_body_is_bounded_too(page_server):
    page_server.pages["/new"] = (200, "<p>moved here</p>")
    page_server.hostile_paths["/old"] = "flood"
    page_server.redirects["/old"] = "/new"
    moved = "The response of %s/old is larger" % page_server.base_url
    with pytest.raises(_bounded_http.ResponseLimitExceeded, match=moved):
        _web_pages.fetch_page_text(page_server.base_url + "/old")


# Timed: the redirect must come within the short deadline, which then cuts the headers.
@pytest.mark.serial
def test_a_redirect_to_dripping_headers_ends_at_the_deadline(page_server, deadline_first):
    # The redirect comes at once, not paced: the deadline is spent on the dripping headers.
    page_server.pages["/old"] = (200, "")
    page_server.redirects["/old"] = "/new"
    page_server.hostile_paths["/new"] = "drip-headers"
    with pytest.raises(_bounded_http.ResponseLimitExceeded) as excinfo:
        within_hard_cap(_web_pages.fetch_page_text, page_server.base_url + "/old")
    assert str(excinfo.value) == "The response of %s/new %s" % (page_server.base_url, limit_text("deadline"))


def test_redirects_share_the_requests_deadline(page_server, deadline_first):
    # Every hop arrives whole, each far within the deadline; together they do not.
    hops = ["/hop%d" % i for i in range(25)]
    for path, target in zip(hops, hops[1:] + ["/end"]):
        page_server.pages[path] = (200, "")
        page_server.redirects[path] = target
        page_server.paced_paths.add(path)
    page_server.pages["/end"] = (200, "<p>arrived</p>")
    with pytest.raises(_bounded_http.ResponseLimitExceeded, match=limit_text("deadline")):
        within_hard_cap(_web_pages.fetch_page_text, page_server.base_url + hops[0])


def test_a_tls_handshake_that_drips_ends_at_the_deadline(monkeypatch, deadline_first):
    # A read timeout far past the deadline: only the deadline can end the handshake.
    monkeypatch.setattr(_web_pages, "REQUEST_TIMEOUT_SECONDS", 30.0)
    with serving(TlsDripServer()) as server:
        with pytest.raises(_bounded_http.ResponseLimitExceeded) as excinfo:
            within_hard_cap(_web_pages.fetch_page_text, server.base_url + "/")
    assert str(excinfo.value) == "The response of %s/ %s" % (server.base_url, limit_text("deadline"))


@pytest.mark.parametrize("read_timeout", [60.0, None], ids=["read-timeout-past-the-cap", "no-read-timeout"])
@pytest.mark.parametrize("framing", sorted(BODY_FRAMINGS))
def test_a_stalled_body_ends_at_the_deadline_however_its_connection_ends(page_server, deadline_first, framing,
                                                                        read_timeout):
    # Whole headers, then a body that stalls: a connection that ends with its
    # answer hands its socket to the response, which the deadline still cuts.
    page_server.stalled_bodies["/stalled"] = framing
    url = page_server.base_url + "/stalled"
    with _bounded_http.BoundedSession() as session:
        with pytest.raises(_bounded_http.ResponseLimitExceeded) as excinfo:
            within_hard_cap(session.get, url, timeout=read_timeout)
    assert str(excinfo.value) == "The response of %s %s" % (url, limit_text("deadline"))


def test_ordinary_pages_read_whole_within_the_limits(page_server):
    body = "<p>%s</p>" % ("é" * 1000)
    page_server.pages["/ok"] = (200, body)
    assert _web_pages.fetch_page_text(page_server.base_url + "/ok") == body
