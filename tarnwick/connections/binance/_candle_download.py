"""The parallel candle download of ``BinanceConnection``.

One joblib job per symbol; each job works on its own copy of the connection
(rebuilt from the key and secret, with a client of its own) and stores its
symbol's table in a manager dictionary, the only thing the workers share.
"""

import datetime
import logging
import sys
from multiprocessing import Manager

import pandas as pd
from binance.client import Client
from joblib import Parallel, delayed

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner
from tarnwick.connections import _bounded_http
from tarnwick.connections._failure_cause import failure_cause
from tarnwick.connections.binance import _candle_cleaning

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

DATE_FORMAT = "%d %b, %Y"
# Client class attributes that say where and how the exchange is reached; a
# worker process imports the client afresh, so it gets the calling process's.
CLIENT_SETTINGS = ("API_URL", "REQUEST_TIMEOUT")
# The response limits, likewise.
BOUNDED_HTTP_SETTINGS = ("REQUEST_DEADLINE_SECONDS", "MAX_RESPONSE_BYTES")
# The client pages one symbol's candles itself (1000 a request, a pause of a
# second every third): the whole paged download of a symbol ends by this,
# per interval. A day's candles since 2017 take a few pages, a minute's some
# 5000 pages and 1500 s of the client's pauses alone.
SYMBOL_DEADLINE_SECONDS = {"1d": 600.0, "1m": 4 * 3600.0}
DOWNLOAD_SETTINGS = ("SYMBOL_DEADLINE_SECONDS",)
NOTHING_DOWNLOADED = (
    "No candles were downloaded: every symbol failed or returned no candles (or no symbol was given)"
)


def _settings_owners():
    return ((Client, CLIENT_SETTINGS), (_bounded_http, BOUNDED_HTTP_SETTINGS),
            (sys.modules[__name__], DOWNLOAD_SETTINGS))


def client_settings() -> tuple:
    return tuple(tuple((name, getattr(owner, name)) for name in names) for owner, names in _settings_owners())


def use_client_settings(settings) -> None:
    """Worker initializer: reach the exchange as the calling process does."""
    for (owner, _), pairs in zip(_settings_owners(), settings):
        for name, value in pairs:
            setattr(owner, name, value)


def resolve_end(end):
    # Omitting the end means now at the call, not when the module was loaded.
    return datetime.datetime.now() if end is None else end


def download_candles(connection, binance_interval, cryptocurrencies, start, end, n_jobs):
    start_str = start.strftime(DATE_FORMAT)
    end_str = resolve_end(end).strftime(DATE_FORMAT)
    with Manager() as multiprocessing_manager:
        multiprocessing_cryptocurrencies_dict = multiprocessing_manager.dict(
            {symbol: pd.DataFrame({}) for symbol in cryptocurrencies}
        )
        delayed_get_daily_historical_data = [
            delayed(getattr(connection, "__single_job__get_historical_data_for_single_currency"))(
                multiprocessing_cryptocurrencies_dict, cryptocurrencies, i, binance_interval, start_str, end_str
            )
            for i in range(len(cryptocurrencies))
        ]
        logger.info(phase_banner("BEGINNING BINANCE DOWNLOAD"))
        parallel_pool = Parallel(n_jobs=n_jobs, initializer=use_client_settings, initargs=(client_settings(),))
        parallel_pool(delayed_get_daily_historical_data)
        logger.info(phase_banner("COMPLETED BINANCE DOWNLOAD"))
        clean_multiprocessing_cryptocurrencies_dict = {
            symbol: table for symbol, table in multiprocessing_cryptocurrencies_dict.items() if not table.empty
        }
    if not clean_multiprocessing_cryptocurrencies_dict:
        raise Exception(NOTHING_DOWNLOADED)
    raw_cryptocurrency_df = _candle_cleaning.join_symbol_tables(clean_multiprocessing_cryptocurrencies_dict.values())
    return _candle_cleaning.clean_cryptocurrency_df(raw_cryptocurrency_df, binance_interval)


def single_job(connection, cryptocurrencies_dict, cryptocurrencies, index, binance_interval, start_str, end_str):
    # Outside the protection: a failure here has no symbol to report and ends the run.
    symbol = cryptocurrencies[index]
    try:
        cryptocurrencies_dict[symbol] = fetch_single_currency(
            connection, symbol, binance_interval, start_str, end_str
        )
    except Exception as error:
        logger.warning(phase_banner("DOWNLOAD FAILED FOR " + str(symbol)))
        logger.warning(failure_cause(error))


def fetch_single_currency(connection, symbol, binance_interval, start_str, end_str):
    deadline_seconds = SYMBOL_DEADLINE_SECONDS[binance_interval]
    with _bounded_http.overall_deadline(deadline_seconds, "the candle download of %s" % symbol):
        single_cryptocurrency_klines = connection.binance_client.get_historical_klines(
            symbol=symbol, interval=binance_interval, start_str=start_str, end_str=end_str
        )
    return _candle_cleaning.clean_single_currency(single_cryptocurrency_klines, symbol, binance_interval)
