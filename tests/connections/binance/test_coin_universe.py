"""The coin universe read from a coin-ranking page served on loopback."""

import logging

import pytest
import requests

from tarnwick.connections import _web_pages
from tarnwick.connections.binance.ostrelle import BinanceConnection


def coin_row(rank, span):
    cells = ["<td>%d</td>" % rank, "<td>star</td>", "<td><img></td>", "<td>Coin %d</td>" % rank]
    return "<tr>%s<td>%s<span>$1</span></td><td>more</td></tr>" % ("".join(cells), span)


def symbol_span(symbol):
    return '<span data-coin-symbol="%s" class="tw-hidden">%s</span>' % (symbol, symbol)


def coin_page(rows, header="<thead><tr><th>#</th></tr></thead>"):
    return "<html><body><table>%s<tbody>%s</tbody></table></body></html>" % (header, "".join(rows))


def page_of_symbols(symbols):
    return coin_page([coin_row(i + 1, symbol_span(s)) for i, s in enumerate(symbols)])


@pytest.fixture
def connection(exchange):
    return BinanceConnection("key", "secret")


TEN_COINS = ["btc", "ETH", "usdt", "bnb", "USDC", "sol", "xrp", "dai", "ada", "doge", "avax", "trx", "dot", "tusd"]
TEN_SYMBOLS = ["BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "ADAUSDT", "DOGEUSDT", "AVAXUSDT", "TRXUSDT",
               "DOTUSDT"]


@pytest.mark.parametrize("args, expected", [
    ((), TEN_SYMBOLS),
    ((3,), TEN_SYMBOLS[:3]),
    ((0,), []),
    ((100,), TEN_SYMBOLS),
    ((-2,), TEN_SYMBOLS[:8]),
    ((-20,), []),
    ((4.9,), TEN_SYMBOLS[:4]),
])
def test_symbols_in_ranking_order_without_stable_coins(page_server, connection, args, expected):
    page_server.pages["/"] = (200, page_of_symbols(TEN_COINS))
    assert connection.scrape_top_x_coins_from_coingecko(*args) == expected
    # Fetched (and every row read) even when nothing is wanted.
    assert [path for path, _ in page_server.requests] == ["/"]


def test_default_limit_is_thirty(page_server, connection):
    coins = ["C%02d" % i for i in range(35)]
    page_server.pages["/"] = (200, page_of_symbols(coins))
    assert connection.scrape_top_x_coins_from_coingecko() == [c + "USDT" for c in coins[:30]]


def test_first_row_counts_and_repeated_symbols_stay(page_server, connection):
    page_server.pages["/"] = (200, page_of_symbols(["eth", "btc", "eth"]))
    assert connection.scrape_top_x_coins_from_coingecko(x_limit=5) == ["ETHUSDT", "BTCUSDT", "ETHUSDT"]


@pytest.mark.parametrize("span", [
    '<span class="a" data-coin-symbol="ETH">ETH</span>',  # the attribute last in the tag
    '<span data-coin-symbol=\'ETH\' class="a">ETH</span>',
    '<span class="outer"><i data-coin-symbol="ETH">ETH</i></span>',  # on an element inside the span
])
def test_symbol_is_read_from_the_attribute_wherever_it_stands(page_server, connection, span):
    page_server.pages["/"] = (200, coin_page([coin_row(1, span)]))
    assert connection.scrape_top_x_coins_from_coingecko() == ["ETHUSDT"]


@pytest.mark.parametrize("span, shown", [
    (symbol_span("../../admin"), "'../../admin'"),
    (symbol_span("BTC USDT"), "'BTC USDT'"),
    (symbol_span(""), "''"),
    (symbol_span("X" * 17), "'XXXXXXXXXXXXXXXXX'"),
    (symbol_span("bt&amp;c"), "'bt&c'"),
    ('<span class="no-symbol">BTC</span>', "None"),
])
def test_unusable_symbol_rows_are_skipped_with_a_warning(page_server, connection, caplog, span, shown):
    page_server.pages["/"] = (200, coin_page([coin_row(1, symbol_span("btc")), coin_row(2, span),
                                            coin_row(3, symbol_span("eth"))]))
    with caplog.at_level(logging.WARNING, logger=" "):
        assert connection.scrape_top_x_coins_from_coingecko() == ["BTCUSDT", "ETHUSDT"]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["-----------------------------SKIPPED UNUSABLE TICKER %s FROM THE COIN PAGE"
                        "-----------------------------" % shown]


@pytest.mark.parametrize("page, missing", [
    ("<html><body><p>no table</p></body></html>", "The coin page %s has 0 table bodies (<tbody>)"),
    # one short row, beyond the coins wanted, fails the whole page
    (coin_page([coin_row(1, symbol_span("btc")), "<tr><td>2</td><td>short</td></tr>"]),
     "Row 2 of the coin page %s has 2 cells (<td>); the reader takes the one at position 4"),
    (coin_page(["<tr><td>1</td><td></td><td></td><td></td><td>no span</td></tr>"]),
     "The cell at position 4 of row 1 of the coin page %s has 0 spans (<span>)"),
    (coin_page([]), "The coin page %s has 0 rows (<tr>) in its table body"),
    # cut off in the middle of a row, as a dropped connection leaves it
    (page_of_symbols(["btc", "eth"])[:300], "The cell at position 4 of row 2 of the coin page %s has 0 spans"),
])
def test_page_in_another_layout_raises_an_index_error_saying_what_is_missing(page_server, connection, page, missing):
    page_server.pages["/"] = (200, page)
    with pytest.raises(IndexError) as excinfo:
        connection.scrape_top_x_coins_from_coingecko(1)
    assert str(excinfo.value).startswith(missing % (page_server.base_url + "/"))
    assert str(excinfo.value).endswith("(a truncated page or another layout)")


@pytest.mark.parametrize("status", [403, 404, 500, 503])
def test_error_page_is_never_parsed(page_server, connection, status):
    # The error page even carries a coin table: it must not become a universe.
    page_server.pages["/"] = (status, page_of_symbols(["btc"]))
    with pytest.raises(requests.HTTPError):
        connection.scrape_top_x_coins_from_coingecko()


def test_stalled_page_times_out(page_server, connection, read_timeouts_first):
    page_server.pages["/"] = (200, page_of_symbols(["btc"]))
    page_server.stalled_paths.add("/")
    with pytest.raises(requests.Timeout):
        connection.scrape_top_x_coins_from_coingecko()


def test_request_names_the_library(page_server, connection):
    page_server.pages["/"] = (200, page_of_symbols(["btc"]))
    connection.scrape_top_x_coins_from_coingecko()
    [(_, agent)] = page_server.requests
    assert agent == _web_pages.USER_AGENT and agent.startswith("tarnwick/")


@pytest.mark.parametrize("value, error, message", [
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (2**63, OverflowError, "Python int too large to convert to C long"),
])
def test_bad_limit_fails_before_the_page_is_requested(page_server, connection, value, error, message):
    with pytest.raises(error, match=message):
        connection.scrape_top_x_coins_from_coingecko(value)
    assert page_server.requests == []
