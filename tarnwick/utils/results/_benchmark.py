"""The benchmark's daily closes behind a run's alpha and beta.

Every results table, plot and prediction of a run asks for them; without
network each ask cost a failed download and yfinance's ERROR lines. They are
fetched once per process and date range; a failed fetch is tried again only
after ``RETRY_AFTER_FAILURE_SECONDS``, so a notebook whose network returns gets
the series. A failure is said at WARNING once per process and cause, and at
DEBUG on every later ask: offline, a live loop asks for a new range at every
prediction, and the same WARNING each time buried what was new.
"""

import collections
import logging
import logging.handlers
import os
import re
import time

import numpy as np
import pandas as pd

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import not_waited_for_by_forks
from tarnwick._common.lazy_names import bound_name, lazy_names
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.whole_changes import whole_change

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

# yfinance and its HTTP library are imported by the first fetch.
__getattr__, __dir__ = lazy_names(__name__, {"yf": "yfinance"})

BENCHMARK_TICKER = "VT"
RETRY_AFTER_FAILURE_SECONDS = 300.0
# The whole download (yfinance's cookie and crumb requests, then the history) ends by this.
DOWNLOAD_DEADLINE_SECONDS = 120.0
YFINANCE_LOGGER_NAME = "yfinance"
# Replaced in tests to move time on.
clock = time.monotonic

# failure: the message to repeat, None after a fetch that gave closes; cause:
# what it says without the range.
_Fetch = collections.namedtuple("_Fetch", "close failure fetched_at cause", defaults=(None,))
_fetches = {}
# The causes said at WARNING in this process.
_said_causes = {}
# The range's dates and times, and epoch seconds in a request's address,
# change from ask to ask; what is left is the cause.
_RANGE_WORDS = re.compile(r"\d{4}-\d{2}-\d{2}(?:[ T]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)?|\d{9,}")


def forget_fetches() -> None:
    """Every stored fetch dropped and every failure forgotten: the next ask of
    each range downloads, and a failure is said at WARNING again."""
    _fetches.clear()
    _said_causes.clear()


def download_benchmark_close(start, end):
    """Daily closes of the benchmark from ``start`` to ``end`` (yfinance's end is exclusive).

    Returns a float64 series on a zone-less midnight date index. A failed or
    empty download gives an empty series and a warning: results then carry
    NaN alpha and beta instead of failing.
    """
    key = (BENCHMARK_TICKER, pd.Timestamp(start), pd.Timestamp(end))
    fetch = _fetches.get(key)
    if fetch is None or (fetch.failure is not None and clock() - fetch.fetched_at >= RETRY_AFTER_FAILURE_SECONDS):
        # A fork meanwhile waits for no download: a backtest that asked for
        # it is refused in the child instead.
        with not_waited_for_by_forks():
            fetch = _fetch(start, end)
        _fetches[key] = fetch
    if fetch.failure is not None:
        _say(fetch)
    return fetch.close.copy()


def _say(fetch):
    mark = object()
    # setdefault: of two threads failing alike, one says it at WARNING.
    first = _said_causes.setdefault(fetch.cause, mark) is mark
    logger.log(logging.WARNING if first else logging.DEBUG, fetch.failure)


def _fetch(start, end) -> _Fetch:
    with ctrl_c_held():
        from tarnwick.connections._yfinance_session import download_deadline

    yf = bound_name(__name__, "yf")
    fetched_at = clock()
    held = []
    try:
        # Held back inside the download's turn: downloads of other threads
        # take turns with it, so each puts back the logger it found.
        with download_deadline(DOWNLOAD_DEADLINE_SECONDS, "the download of %s" % BENCHMARK_TICKER) as session, \
                _yfinance_log_held_back() as held:
            # auto_adjust=True: closes adjusted for splits and dividends, so the
            # benchmark's returns are total returns.
            raw = yf.download(BENCHMARK_TICKER, start=start, end=end, progress=False, auto_adjust=True,
                              session=session)
        close = _benchmark_close_series(raw)
    except Exception as error:  # noqa: BLE001  (a missing benchmark must never stop a report)
        failure = "Benchmark %s could not be downloaded (%s: %s); alpha and beta are NaN" % (
            BENCHMARK_TICKER, type(error).__name__, error)
        return _Fetch(_empty_close_series(), failure, fetched_at, _cause("raised", type(error).__name__, str(error)))
    if close.empty:
        last_error = _last_error(held)
        failure = "Benchmark %s download from %s to %s is empty%s; alpha and beta are NaN" % (
            BENCHMARK_TICKER, start, end, last_error)
        return _Fetch(close, failure, fetched_at, _cause("empty", last_error))
    return _Fetch(close, None, fetched_at)


def _cause(*words):
    return tuple(_RANGE_WORDS.sub("...", word) for word in words)


# yfinance's logger as a download that holds its lines back found it.
_found_logging = []


@whole_change
def _yfinance_log_held_back():
    """yfinance's own lines (several ERROR lines for one failed ticker) kept
    out of the log while it downloads; yields the list that collects them.
    Entered within the download's turn, so no other download swaps the
    logger's handlers in between. The logger gets back the very handler list
    and propagation it had, whatever ends the download (``whole_change``).

    The holding handler is made inside the change, where Ctrl-C is held: a
    press inside its making left a handler that logging had listed for its
    exit, without its buffer; kept alive by the kept KeyboardInterrupt, it
    failed there ("'BufferingHandler' object has no attribute 'buffer'")."""
    yf_logger = logging.getLogger(YFINANCE_LOGGER_NAME)
    holder = logging.handlers.BufferingHandler(capacity=10_000)
    found = (yf_logger.handlers, yf_logger.propagate)
    _found_logging.append(found)
    try:
        yf_logger.handlers, yf_logger.propagate = [holder], False
        yield holder.buffer
    finally:
        yf_logger.handlers, yf_logger.propagate = found
        _found_logging.pop()


def _give_back_yfinance_logging_in_forked_child():
    # The download's thread is not in the child: nothing would put it back.
    if _found_logging:
        yf_logger = logging.getLogger(YFINANCE_LOGGER_NAME)
        yf_logger.handlers, yf_logger.propagate = _found_logging[0]
        _found_logging.clear()


os.register_at_fork(after_in_child=_give_back_yfinance_logging_in_forked_child)


def _last_error(records) -> str:
    errors = [" ".join(record.getMessage().split()) for record in records if record.levelno >= logging.ERROR]
    errors = [text for text in errors if text]
    return " (yfinance: %.300s)" % errors[-1] if errors else ""


def _empty_close_series():
    return pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64, name="Close")


def _benchmark_close_series(raw):
    """The "Close" column of a yfinance download as a float series on dates."""
    if raw is None or len(raw) == 0:
        return _empty_close_series()
    if isinstance(raw.columns, pd.MultiIndex):
        # Current yfinance: (price, ticker) columns even for a single ticker.
        close = raw.xs("Close", axis=1, level=0)
        if isinstance(close, pd.DataFrame):
            close = close[BENCHMARK_TICKER] if BENCHMARK_TICKER in close.columns else close.iloc[:, 0]
    else:
        close = raw["Close"]
    close = pd.Series(np.asarray(close, dtype=np.float64), index=pd.DatetimeIndex(close.index), name="Close")
    index = close.index
    if index.tz is not None:
        index = index.tz_localize(None)  # the exchange's calendar day, not UTC
    close.index = index.normalize().as_unit("ns")
    close = close.dropna()
    close = close[~close.index.duplicated(keep="last")].sort_index()
    return close
