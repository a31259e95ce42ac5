import datetime
import types

import pytest
from binance.client import Client

from loopback_servers import ExchangeServer, PageServer, serving
from tarnwick.connections import _bounded_http, _web_pages
from tarnwick.connections.binance import _coin_universe
from tarnwick.connections.yahoo_finance import _index_constituents

# Request timeouts short enough for a stalled server to fail a test quickly.
SHORT_TIMEOUT_SECONDS = 0.5
# A deadline short enough for a hostile server to fail a test quickly.
SHORT_DEADLINE_SECONDS = 1.0
# A size cap small enough for a flood to fail a test quickly; every ordinary
# answer of the test servers stays well inside it.
SMALL_MAX_BYTES = 1024 * 1024
# Where the limits in time lie that a test does not look at (below the tests'
# hard cap): far past what an ordinary answer takes however slow the machine,
# and far past the limit a test looks at, so that no load decides which of
# them ends a request first.
FAR_SECONDS = 20.0


@pytest.fixture(autouse=True)
def _response_limits(monkeypatch):
    monkeypatch.setattr(_bounded_http, "REQUEST_DEADLINE_SECONDS", FAR_SECONDS)
    monkeypatch.setattr(_bounded_http, "MAX_RESPONSE_BYTES", SMALL_MAX_BYTES)
    monkeypatch.setattr(_web_pages, "REQUEST_TIMEOUT_SECONDS", FAR_SECONDS)
    monkeypatch.setattr(Client, "REQUEST_TIMEOUT", FAR_SECONDS)


@pytest.fixture
def deadline_first(_response_limits, monkeypatch):
    """A short deadline per request, the read timeouts far past it: a server
    that drips or paces its answer is cut by the deadline, however long the
    machine keeps it from sending its next bytes."""
    monkeypatch.setattr(_bounded_http, "REQUEST_DEADLINE_SECONDS", SHORT_DEADLINE_SECONDS)


@pytest.fixture
def read_timeouts_first(_response_limits, monkeypatch):
    """Short read timeouts, the deadline far past them: a stalled answer
    ends by its read timeout, however slow the machine."""
    monkeypatch.setattr(_web_pages, "REQUEST_TIMEOUT_SECONDS", SHORT_TIMEOUT_SECONDS)
    monkeypatch.setattr(Client, "REQUEST_TIMEOUT", SHORT_TIMEOUT_SECONDS)


@pytest.fixture(autouse=True)
def _dead_proxy(monkeypatch):
    # Worker processes run without the socket guard: any request they make
    # that is not for loopback goes to a closed loopback port instead.
    for name in ("HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")


@pytest.fixture
def page_server(monkeypatch):
    """Web pages on loopback; the coin and encyclopedia sites are pointed at it."""
    with serving(PageServer()) as server:
        monkeypatch.setattr(_coin_universe, "COINGECKO_BASE_URL", server.base_url)
        monkeypatch.setattr(_index_constituents, "ENCYCLOPEDIA_BASE_URL", server.base_url)
        yield server


@pytest.fixture
def exchange(monkeypatch):
    """An exchange on loopback; the client (here and in workers) is pointed at it."""
    with serving(ExchangeServer()) as server:
        monkeypatch.setattr(Client, "API_URL", server.api_url)
        yield server


@pytest.fixture
def fix_now(monkeypatch):
    """``fix_now(module, moment)``: the module's ``datetime.datetime.now()`` gives ``moment``."""

    def fix(module, moment):
        class Clock(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return moment

        monkeypatch.setattr(module, "datetime", types.SimpleNamespace(datetime=Clock))

    return fix
