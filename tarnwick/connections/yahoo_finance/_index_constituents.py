"""Index constituents read from encyclopedia pages, as history-service tickers."""

import collections
import re

import bs4 as bs

from tarnwick.connections import _web_pages
from tarnwick.connections._scraped_tickers import is_acceptable_ticker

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


def preprocess_ticker(ticker: str, page: IndexPage) -> str:
    """Newlines removed, then the exchange suffix appended, then the split part
    kept (so the suffix survives only on the last part). IndexError when the
    split has no part at ``split_index``."""
    if page.preprocess_remove_n:
        ticker = ticker.replace("\n", "")
    if page.preprocess_add_trailer:
        ticker = ticker + page.trailer
    if page.preprocess_split:
        ticker = ticker.split(page.split_by)[page.split_index]
    return ticker


def scrape_constituent_tickers(page: IndexPage) -> list:
    """The page's constituents in table order; rows whose ticker is unusable are
    skipped with a WARNING. A missing table or cell raises IndexError."""
    soup = bs.BeautifulSoup(_web_pages.fetch_page_text(ENCYCLOPEDIA_BASE_URL + page.url), "lxml")
    table_with_constituents = soup.find_all("table")[page.constituents_table_soup_index]
    cell_texts = [
        row.find_all("td")[page.ticker_row_index].text
        for row in table_with_constituents.find_all("tr")[page.constituents_table_start_slice:]
    ]
    tickers = [preprocess_ticker(text, page) for text in cell_texts]
    return [ticker for ticker in tickers if is_acceptable_ticker(ticker, TICKER_PATTERN, page.url)]
