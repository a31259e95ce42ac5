"""The coin-ranking page read by ``BinanceConnection.scrape_top_x_coins_from_coingecko``."""

import re

import bs4 as bs

from tarnwick.connections import _web_pages
from tarnwick.connections._page_layout import element_at
from tarnwick.connections._scraped_tickers import is_acceptable_ticker

# The root page of this site lists coins by market capitalisation.
COINGECKO_BASE_URL = "https://www.coingecko.com"
COIN_PAGE_PATH = "/"

STABLE_COINS = ("USDT", "USDC", "BUSD", "DAI", "UST", "TUSD")
QUOTE_ASSET = "USDT"
SYMBOL_ATTRIBUTE = "data-coin-symbol"
SYMBOL_CELL_INDEX = 4
# Exchange symbols are at most 20 letters and digits; the quote asset takes four.
COIN_SYMBOL_PATTERN = re.compile(r"[A-Za-z0-9]{1,16}")


def coin_symbol_of_row(row, where="the row"):
    """The symbol attribute of the first span of the row's fifth cell (or of the
    first element inside that span that carries it); None when there is none.
    A row with fewer cells, or a cell without a span, raises PageLayoutError
    (an IndexError) that names ``where``."""
    cell = element_at(row.find_all("td"), SYMBOL_CELL_INDEX, "cells (<td>)", where)
    in_cell = "the cell at position %d of %s" % (SYMBOL_CELL_INDEX, where)
    span = element_at(cell.find_all("span"), 0, "spans (<span>)", in_cell)
    holder = span if span.has_attr(SYMBOL_ATTRIBUTE) else span.find(attrs={SYMBOL_ATTRIBUTE: True})
    return None if holder is None else holder[SYMBOL_ATTRIBUTE]


def scrape_top_coins(x_limit: int) -> list:
    """Exchange symbols ("<COIN>USDT") of the page's coins in ranking order,
    stable coins left out, then cut to ``x_limit`` by the slicing rule."""
    url = COINGECKO_BASE_URL + COIN_PAGE_PATH
    soup = bs.BeautifulSoup(_web_pages.fetch_page_text(url), "lxml")
    page = "the coin page %s" % url
    table_with_constituents = element_at(soup.find_all("tbody"), 0, "table bodies (<tbody>)", page)
    rows = table_with_constituents.find_all("tr")
    element_at(rows, 0, "rows (<tr>) in its table body", page)  # a page cut before its first coin
    tickers = []
    for number, row in enumerate(rows, start=1):
        ticker = coin_symbol_of_row(row, "row %d of %s" % (number, page))
        if not is_acceptable_ticker(ticker, COIN_SYMBOL_PATTERN, "THE COIN PAGE"):
            continue
        if ticker.upper() in STABLE_COINS:
            continue
        tickers.append(ticker.upper() + QUOTE_ASSET)
    return tickers[:x_limit]
