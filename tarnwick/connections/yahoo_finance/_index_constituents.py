"""Index constituents read from encyclopedia pages, as history-service tickers."""

import collections
import re

import bs4 as bs

from tarnwick.connections import _web_pages
from tarnwick.connections._page_layout import PageLayoutError, element_at
from tarnwick.connections._scraped_tickers import report_unusable

ENCYCLOPEDIA_BASE_URL = "https://en.wikipedia.org"

# Where an index page keeps its constituents and how a ticker cell becomes a
# history-service ticker. Positions count from 0; the first row is the header.
IndexPage = collections.namedtuple(
    "IndexPage",
    "url constituents_table_soup_index constituents_table_start_slice ticker_row_index "
    "preprocess_remove_n preprocess_add_trailer trailer preprocess_split split_by split_index",
)
SINGAPORE_STI = IndexPage("/wiki/Straits_Times_Index", 3, 1, 0, True, True, ".SI", True, " ", 1)
INDIA_NIFTY50 = IndexPage("/wiki/NIFTY_50", 1, 1, 1, True, True, ".NS", False, None, 0)
US_SP500 = IndexPage("/wiki/List_of_S%26P_500_companies", 0, 1, 0, True, False, None, False, None, 0)
UK_FTSE100 = IndexPage("/wiki/FTSE_100_Index", 3, 1, 1, True, True, ".L", False, None, 0)

# Letters, digits and the marks history-service tickers use (BRK.B, M&M.NS,
# BAJAJ-AUTO.NS, ^GSPC); nothing that could change a path or an address.
TICKER_PATTERN = re.compile(r"[A-Za-z0-9.&^=-]{1,24}")


def preprocess_ticker(ticker: str, page: IndexPage):
    """The history-service ticker that a cell's text reads as, or None when it
    does not read as one ticker of the page's exchange.

    Newlines and the blanks around the text go; a split must leave the ticker
    as the last part (an exchange label may come before it, nothing after:
    "SGX: A B" names two things); the exchange suffix goes on the ticker, its
    dot not doubled ("BP." becomes "BP.L").
    """
    if page.preprocess_remove_n:
        ticker = ticker.replace("\n", "")
    ticker = ticker.strip()
    if page.preprocess_split:
        parts = ticker.split(page.split_by)
        if len(parts) != page.split_index + 1:
            return None
        ticker = parts[page.split_index]
    if page.preprocess_add_trailer and ticker.endswith(".") and page.trailer.startswith("."):
        ticker = ticker[:-1]
    # An empty cell would otherwise become the bare suffix.
    if not TICKER_PATTERN.fullmatch(ticker):
        return None
    return ticker + page.trailer if page.preprocess_add_trailer else ticker


def scrape_constituent_tickers(page: IndexPage) -> list:
    """The page's constituents in table order; cells that do not read as a
    ticker are skipped with a WARNING showing the cell. A missing table or cell,
    or no usable cell at all, raises PageLayoutError (an IndexError) naming the page."""
    url = ENCYCLOPEDIA_BASE_URL + page.url
    soup = bs.BeautifulSoup(_web_pages.fetch_page_text(url), "lxml")
    where = "the index page %s" % url
    table_with_constituents = element_at(
        soup.find_all("table"), page.constituents_table_soup_index, "tables (<table>)", where
    )
    tickers = []
    rows = table_with_constituents.find_all("tr")[page.constituents_table_start_slice:]
    for number, row in enumerate(rows, start=page.constituents_table_start_slice):
        cell = element_at(row.find_all("td"), page.ticker_row_index, "cells (<td>)",
                          "row %d of the constituents table of %s" % (number, where)).text
        ticker = preprocess_ticker(cell, page)
        if ticker is None:
            report_unusable("TICKER CELL %.60r" % cell, page.url)
        else:
            tickers.append(ticker)
    if not tickers:
        raise PageLayoutError("The constituents table of %s has no cell that reads as a ticker" % where)
    return tickers
