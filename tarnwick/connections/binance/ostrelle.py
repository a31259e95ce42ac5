"""Candles of the Binance exchange as OHLCV frames.

The class body only binds: the coin scraper lives in ``_coin_universe.py``,
the parallel download in ``_candle_download.py`` and the cleaning in
``_candle_cleaning.py``. Download workers call
``__single_job__get_historical_data_for_single_currency`` by that literal name
on their own copy of the connection.
"""

import logging  # noqa: F401  (the module binds these names for its users)
import requests  # noqa: F401
import bs4 as bs  # noqa: F401
import datetime
import pandas as pd  # noqa: F401
from functools import reduce  # noqa: F401
from binance.client import Client
from joblib import Parallel, delayed  # noqa: F401
from multiprocessing import Manager  # noqa: F401

from tarnwick._common.binder import Param, as_int64, bind_arguments, signature
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.nullable_fields import NullableField, slot_names
from tarnwick._common.private_names import expose_private_methods
from tarnwick.connections import _bounded_http
from tarnwick.connections.binance import _candle_download, _coin_universe

logger = configure_package_logging()

_CONSTRUCTOR_NAME = "__cinit__"
_CONSTRUCTOR_PARAMS = (Param("binance_api_key"), Param("binance_api_secret"))


def _download_params(default_cryptocurrencies):
    # Omitting ``end`` means now at the call (None stands for it).
    return (
        Param("cryptocurrencies", default=default_cryptocurrencies),
        Param("start", default=datetime.datetime(1995, 5, 22)),
        Param("end", default=None),
        Param("n_jobs", default=-1),
    )


# One list per download operation, shared by every call that omits it; never changed.
_DAILY_DEFAULT_CRYPTOCURRENCIES = []
_MINUTE_DEFAULT_CRYPTOCURRENCIES = []


@expose_private_methods
class BinanceConnection:
    """Connection to the Binance exchange for historical candles.

    Args:
        binance_api_key: the exchange API key
        binance_api_secret: the exchange API secret

    The key and secret are kept for the copies that download workers rebuild;
    they are never logged or shown, but a pickled connection carries them.
    """

    __slots__ = ("_binance_api_key", "_binance_api_secret") + slot_names("binance_client")

    binance_client = NullableField()

    def __init__(self, *args, **kwargs):
        binance_api_key, binance_api_secret = bind_arguments(_CONSTRUCTOR_NAME, _CONSTRUCTOR_PARAMS, args, kwargs)
        self._binance_api_key = binance_api_key
        self._binance_api_secret = binance_api_secret
        self.binance_client = None
        self.initialize_binance_client()

    def __repr__(self):
        return "<%s binance_api_key=<hidden> binance_api_secret=<hidden> binance_client=%r>" % (
            type(self).__name__,
            self.binance_client,
        )

    @signature()
    def initialize_binance_client(self):
        """Builds a new exchange client from the stored key and secret."""
        client = Client(api_key=self._binance_api_key, api_secret=self._binance_api_secret, ping=False)
        # The client's own code path with a session that bounds every response
        # in time and size; then the ping the constructor would have made.
        _bounded_http.bound_client_session(client)
        client.ping()
        self.binance_client = client

    @signature(Param("x_limit", as_int64, 30))
    def scrape_top_x_coins_from_coingecko(self, x_limit):
        """Exchange symbols ("<COIN>USDT") of the top coins by market
        capitalisation, stable coins left out.

        Args:
            int x_limit: number of symbols wanted (slicing rule: negative drops from the end)

        Returns:
            List[str] limited_to_top_x_tickers
        """
        return _coin_universe.scrape_top_coins(x_limit)

    @signature(*_download_params(_DAILY_DEFAULT_CRYPTOCURRENCIES))
    def get_daily_historical_data_for_cryptocurrencies(self, cryptocurrencies, start, end, n_jobs):
        """Daily candles of the symbols, downloaded in parallel worker processes.

        Args:
            List[str] cryptocurrencies: exchange symbols, e.g. from scrape_top_x_coins_from_coingecko
            datetime start: first day (time of day ignored); default 22 May 1995
            datetime end: last day (time of day ignored); default now, at the call
            int n_jobs: worker processes, -1 for one per core

        Returns:
            pd.DataFrame clean_OHCLV_dataframe: five float columns per symbol, UTC index named "datetime"
        """
        return getattr(self, "__boiler_plate_for_get_historical_data_for_cryptocurrency")(
            "1d", cryptocurrencies, start, end, n_jobs
        )

    @signature(*_download_params(_MINUTE_DEFAULT_CRYPTOCURRENCIES))
    def get_minute_historical_data_for_cryptocurrencies(self, cryptocurrencies, start, end, n_jobs):
        """One-minute candles of the symbols; arguments as the daily download."""
        return getattr(self, "__boiler_plate_for_get_historical_data_for_cryptocurrency")(
            "1m", cryptocurrencies, start, end, n_jobs
        )

    def __boiler_plate_for_get_historical_data_for_cryptocurrency(
        self, binance_interval, cryptocurrencies, start, end, n_jobs
    ):
        return _candle_download.download_candles(self, binance_interval, cryptocurrencies, start, end, n_jobs)

    @signature(
        Param("cryptocurrencies_dict"),
        Param("cryptocurrencies"),
        Param("index"),
        Param("binance_interval"),
        Param("start_str"),
        Param("end_str"),
        name="__single_job__get_historical_data_for_single_currency",
    )
    def __single_job__get_historical_data_for_single_currency(
        self, cryptocurrencies_dict, cryptocurrencies, index, binance_interval, start_str, end_str
    ):
        _candle_download.single_job(
            self, cryptocurrencies_dict, cryptocurrencies, index, binance_interval, start_str, end_str
        )

    def __reduce__(self):
        # Imported here only: the rebuild module is needed when pickling, never at load.
        with ctrl_c_held():
            from tarnwick.utils.pickling.rebuilds import rebuild_ostrelle

        return (rebuild_ostrelle, (self._binance_api_key, self._binance_api_secret))
