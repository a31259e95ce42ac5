"""Daily OHLCV of the constituents of four stock indices, from Yahoo Finance.

The constituents come from encyclopedia pages (``_index_constituents.py``),
the histories from one yfinance download per call, cleaned in
``_yahoo_cleaning.py``.
"""

import logging  # noqa: F401  (the module binds these names for its users)
import bs4 as bs  # noqa: F401
import requests  # noqa: F401
import yfinance as yf
import datetime

from tarnwick._common.binder import Param, signature
from tarnwick._common.logs import configure_package_logging, phase_banner
from tarnwick._common.pickling import refuses_pickling
from tarnwick.connections._failure_cause import NoRows, failure_cause
from tarnwick.connections._yfinance_session import download_deadline
from tarnwick.connections.yahoo_finance import _index_constituents as _pages
from tarnwick.connections.yahoo_finance._yahoo_cleaning import clean_yahoo_finance_data

logger = configure_package_logging()

DOWNLOAD_FAILED = phase_banner("YAHOO FINANCE DOWNLOADING FAILED | PLEASE TRY AGAIN")
NOTHING_DOWNLOADED = "no complete daily bars after cleaning"
# The whole history download of an index (a request per constituent, 500 for
# the S&P 500) ends by this.
DOWNLOAD_DEADLINE_SECONDS = 900.0

# Omitting ``end`` means now at the call (None stands for it).
_DATE_PARAMS = (
    Param("start", default=datetime.datetime(1995, 5, 22)),
    Param("end", default=None),
)


def _daily_history(page, start, end):
    """The cleaned frame of the page's constituents, or None (logged) after any failure."""
    try:
        tickers = _pages.scrape_constituent_tickers(page)
        what = "the yfinance download of %d tickers" % len(tickers)
        with download_deadline(DOWNLOAD_DEADLINE_SECONDS, what) as session:
            raw_df = yf.download(tickers, start=start, end=datetime.datetime.now() if end is None else end,
                                 session=session)
        # Every ticker failing gives an empty table, not an error.
        if raw_df is None or raw_df.empty:
            raise NoRows("the download of %d tickers returned nothing" % len(tickers))
        clean_df = clean_yahoo_finance_data(raw_df)
        if clean_df.empty:
            raise NoRows(NOTHING_DOWNLOADED)
        return clean_df
    except Exception as error:
        logger.info(DOWNLOAD_FAILED)
        logger.info(failure_cause(error))
        return None


@refuses_pickling
class YahooFinanceConnection:
    """Establishes a connection to yahoo finance

    Yahoo finance is limited in the sense that we can download data but are unable to trade
    """

    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    @signature(*_DATE_PARAMS)
    def get_daily_historical_data_for_singapore_STI(self, start, end):
        """Reads the Straits Times Index's current stocks from the encyclopedia page and downloads daily data.

        Args:
            datetime start: Default is to go as far back as possible, 22 May 1995
            datetime end: Default is to go as far forward as possible, "now" (at the call)

        Returns:
            pd.DataFrame clean_sti_df: with single-level columns, OHLCV and no missing values (None after a failure)
        """
        clean_sti_df = _daily_history(_pages.SINGAPORE_STI, start, end)
        return clean_sti_df

    @signature(*_DATE_PARAMS)
    def get_daily_historical_data_for_india_NIFTY50(self, start, end):
        """Reads the NIFTY 50's current stocks from the encyclopedia page and downloads daily data.

        Args and result as get_daily_historical_data_for_singapore_STI.
        """
        clean_NIFTY50_df = _daily_history(_pages.INDIA_NIFTY50, start, end)
        return clean_NIFTY50_df

    @signature(*_DATE_PARAMS)
    def get_daily_historical_data_for_us_SP500(self, start, end):
        """Reads the S&P 500's current stocks from the encyclopedia page and downloads daily data.

        Args and result as get_daily_historical_data_for_singapore_STI.
        """
        clean_SP500_df = _daily_history(_pages.US_SP500, start, end)
        return clean_SP500_df

    @signature(*_DATE_PARAMS)
    def get_daily_historical_data_for_uk_FTSE100(self, start, end):
        """Reads the FTSE 100's current stocks from the encyclopedia page and downloads daily data.

        Args and result as get_daily_historical_data_for_singapore_STI.
        """
        clean_FTSE100_df = _daily_history(_pages.UK_FTSE100, start, end)
        return clean_FTSE100_df
