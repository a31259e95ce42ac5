"""The parallel candle download of ``BinanceConnection``.

One joblib job per symbol; each job works on its own copy of the connection
(rebuilt from the key and secret, with a client of its own) and returns its
symbol's table through joblib. The workers share nothing, so no
multiprocessing manager: one is a fork of the calling process that outlives
a caller killed by a signal, holding its standard output and error open.

Every process the download starts ends with the calling process, however that
ends: joblib's workers (loky's) leave once the caller is gone
(``start_worker``; loky's own idle timeout is five minutes, and counts only
once a worker's request is done), and loky's resource tracker once they have.
Where the symbols run once the script's main thread has ended (threads of the
calling process), and what becomes of a pool's download then:
``_symbol_runs``.
"""

import datetime
import logging
import os
import sys

import pandas as pd
from binance.client import Client

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner
from tarnwick._common.orphan_exit import watch_parent
from tarnwick.connections import _bounded_http
from tarnwick.connections._failure_cause import failure_cause
from tarnwick.connections.binance import _candle_cleaning, _symbol_runs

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
    """Reach the exchange as the calling process does."""
    for (owner, _), pairs in zip(_settings_owners(), settings):
        for name, value in pairs:
            setattr(owner, name, value)


def start_worker(calling_pid, settings) -> None:
    """Worker initializer: leave once the calling process is gone, and reach
    the exchange as it does. A backend that runs jobs in the calling process
    itself has nothing to watch."""
    if os.getpid() != calling_pid:
        watch_parent(calling_pid)
    use_client_settings(settings)


def resolve_end(end):
    # Omitting the end means now at the call, not when the module was loaded.
    return datetime.datetime.now() if end is None else end


def download_candles(connection, binance_interval, cryptocurrencies, start, end, n_jobs):
    start_str = start.strftime(DATE_FORMAT)
    end_str = resolve_end(end).strftime(DATE_FORMAT)
    # Each symbol's table where its first mention puts it.
    cryptocurrencies_tables = {symbol: pd.DataFrame({}) for symbol in cryptocurrencies}
    arguments_per_symbol = [
        (connection, cryptocurrencies, i, binance_interval, start_str, end_str) for i in range(len(cryptocurrencies))
    ]
    logger.info(phase_banner("BEGINNING BINANCE DOWNLOAD"))
    stored = _symbol_runs.tables_of_each_symbol(
        arguments_per_symbol, n_jobs, start_worker, (os.getpid(), client_settings()))
    logger.info(phase_banner("COMPLETED BINANCE DOWNLOAD"))
    for tables in stored:  # in the jobs' order
        cryptocurrencies_tables.update(tables)
    clean_cryptocurrencies_tables = {
        symbol: table for symbol, table in cryptocurrencies_tables.items() if not table.empty
    }
    if not clean_cryptocurrencies_tables:
        raise Exception(NOTHING_DOWNLOADED)
    raw_cryptocurrency_df = _candle_cleaning.join_symbol_tables(clean_cryptocurrencies_tables.values())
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
