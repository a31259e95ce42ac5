"""A script whose main thread ends while a daemon thread works in the package,
run as its own process: ``python script_ending_beside_a_daemon.py WORK ENDING
[ADDRESS]``.

WORK is what the daemon thread does (``WORKS``): a fit, serial or parallel,
backtests (of a factor with an entry classifier too), live loops, or a
download from the server at ADDRESS. ENDING is how the main thread then ends
(``ENDINGS``): it returns, calls sys.exit(3), raises, or gets a Ctrl-C. The
daemon thread's calls are long: the main thread ends while they run.

The main thread ends once the daemon thread is about to enter the engine (a
walk; it gives the GIL up inside), once it asks the entry classifier from
inside a walk, or, for a download, once a line comes on standard input (the
test sends it when its server has the first request). An ask made so waits,
without the GIL, until the interpreter has begun to finalize: it then asks
for the GIL back from inside the engine's call to Python. Just before it
ends the main thread prints "in its call" while the daemon thread's call has
not ended."""

import logging
import os
import signal
import sys
import threading

import numpy as np
import pandas as pd

# Far above anything waited for here; a hang fails by the test's own cap.
BUDGET_SECONDS = 120.0
# Enough bars and securities that a walk runs a good while in the engine.
N_SECURITIES, N_BARS, NEW_BARS = 16, 3000, 500
# A classifier's walk is mostly its asks: fewer bars do.
CLASSIFIER_BARS = 1500
# More trials than any round lives to run.
ENDLESS_TRIALS = 1_000_000
ENDINGS = ("returns", "exits", "raises", "ctrl-c")
EXIT_STATUS = 3
SCRIPT_ERROR = "the script's own error"
IN_ITS_CALL = "in its call"
# What the exchange of a Binance download serves: far more symbols than
# joblib's pool takes ahead of its two workers, whatever the machine's cores.
SYMBOLS = tuple("S%03dUSDT" % number for number in range(100))


def _offline_results():
    # Results tables get an empty benchmark series instead of a download.
    from tarnwick.utils.results import brummage

    brummage.download_benchmark_close = lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64)


def fitted_factor():
    """A factor fitted once, its study layer imported, and bars to update it with."""
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
    from tarnwick.synthetic import make_ohlcv_frame

    _offline_results()
    frame = make_ohlcv_frame(n_securities=N_SECURITIES, n_bars=N_BARS + NEW_BARS, seed=1)
    new_bars = frame.iloc[N_BARS:].set_axis(frame.index[N_BARS:].tz_convert("UTC").tz_localize(None))
    factor = PairsTradingSerialCointegrationFactor("ending", frame.iloc[:N_BARS], 1440, [], True)
    factor.fit(1)
    return factor, new_bars


def factor_with_an_entry_classifier():
    """A factor whose walks ask an entry classifier (stand-ins of the tests)
    at each candidate entry: the engine takes the GIL back for each ask. Its
    best parameters trade often; backtested once."""
    from finml_fakes import FakeFeatureEngineer, SavedClassifier
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
    from tarnwick.synthetic import make_ohlcv_frame
    from trading_params import add_best_trial

    _offline_results()
    frame = make_ohlcv_frame(n_securities=8, n_bars=CLASSIFIER_BARS, n_cointegrated_pairs=4, seed=1,
                             half_life_range=(2.0, 8.0))
    factor = PairsTradingSerialCointegrationFactor(
        "ending", frame, 1440, [], True, finML_calverett=FakeFeatureEngineer(),
        finML_optimal_entry_model=SavedClassifier())
    add_best_trial(factor)
    factor.get_full_backtest_results()
    return factor, None


def told_at_the_first_walk(worker, entering):
    """``entering`` set as ``worker``'s first walk enters the engine."""
    from tarnwick._common.engine import _engine

    walk = _engine.PairsWalk.walk

    def told_walk(self, *args, **kwargs):
        if threading.current_thread() is worker:
            entering.set()
        return walk(self, *args, **kwargs)

    _engine.PairsWalk.walk = told_walk


class _FlushTells:
    """A stream as found, whose flush sets ``finalizing`` once the interpreter
    finalizes: the interpreter flushes standard output after it began to."""

    def __init__(self, stream, finalizing):
        self.stream = stream
        self.finalizing = finalizing

    def write(self, text):
        return self.stream.write(text)

    def flush(self):
        if sys.is_finalizing():
            self.finalizing.set()
        return self.stream.flush()

    def __getattr__(self, name):
        return getattr(self.stream, name)


def held_in_the_first_ask(worker, entering):
    """``entering`` set as ``worker`` first asks the entry classifier, inside
    a walk; the ask then waits until the interpreter has begun to finalize."""
    from finml_fakes import SavedClassifier

    finalizing = threading.Event()
    sys.stdout = _FlushTells(sys.stdout, finalizing)
    predict = SavedClassifier.predict

    def held_predict(self, one_row_df):
        if threading.current_thread() is worker and not entering.is_set():
            entering.set()
            finalizing.wait(BUDGET_SECONDS)
        return predict(self, one_row_df)

    SavedClassifier.predict = held_predict


def serial_fit(factor, new_bars):
    factor.fit(ENDLESS_TRIALS)


def parallel_fit(factor, new_bars):
    """Its trials go to two worker processes, which this process scores them
    for until one is ready: they are held at their start (``worker_start_gate``,
    a file never made) however fast they start."""
    import worker_start_gate
    from tarnwick.factors.technical import _fitting

    os.environ[worker_start_gate.WORKER_START_GATE_VARIABLE] = os.path.abspath("gate-never-opened")
    _fitting.WORKER_IMPORTS = (*_fitting.WORKER_IMPORTS, "worker_start_gate")
    factor.fit(ENDLESS_TRIALS, n_jobs=2)


def backtests(factor, new_bars):
    while True:
        factor.get_full_backtest_results()


def update_and_predict(factor, new_bars):
    # Each new day's prediction reruns the backtest before it steps.
    for bar in range(NEW_BARS):
        factor.update(new_bars.iloc[bar:bar + 1])
        factor.predict()


def predicts(factor, new_bars):
    while True:
        factor.predict(number_of_minutes_away_before_needing_to_rerun=0)


class _Settings:
    """What ``route_yfinance_through`` sets, set for good in this process."""

    setitem = staticmethod(dict.__setitem__)
    setattr = staticmethod(setattr)

    @staticmethod
    def setenv(name, value):
        os.environ[name] = value


def yahoo_download(address):
    """The S&P 500's constituents from the page server at ``address``, their
    histories through the yfinance proxy there."""
    pages, proxy = address.split(",")
    from yfinance_loopback import route_yfinance_through

    route_yfinance_through(proxy, _Settings)
    from tarnwick.connections.yahoo_finance import _index_constituents
    from tarnwick.connections.yahoo_finance.marrowby import YahooFinanceConnection

    _index_constituents.ENCYCLOPEDIA_BASE_URL = pages
    return lambda: YahooFinanceConnection().get_daily_historical_data_for_us_SP500()


def binance_download(address):
    """Daily candles of the symbols that the exchange at ``address`` serves,
    downloaded in two worker processes."""
    import datetime

    from binance.client import Client

    from tarnwick.connections.binance.ostrelle import BinanceConnection

    # A request the exchange holds waits for its answer, as long as the test holds it.
    Client.API_URL, Client.REQUEST_TIMEOUT = address, BUDGET_SECONDS
    connection = BinanceConnection("key", "secret")
    return lambda: connection.get_daily_historical_data_for_cryptocurrencies(
        list(SYMBOLS), datetime.datetime(2023, 6, 1), datetime.datetime(2025, 1, 1), 2)


# What the daemon thread does: (the factor it works on, its work, where the
# main thread is told to end).
ENGINE_WORKS = {
    "serial-fit": (fitted_factor, serial_fit, told_at_the_first_walk),
    "parallel-fit": (fitted_factor, parallel_fit, told_at_the_first_walk),
    "backtests": (fitted_factor, backtests, told_at_the_first_walk),
    "update-and-predict": (fitted_factor, update_and_predict, told_at_the_first_walk),
    "predicts": (fitted_factor, predicts, told_at_the_first_walk),
    "classifier-backtests": (factor_with_an_entry_classifier, backtests, held_in_the_first_ask),
}
DOWNLOADS = {"yahoo-download": yahoo_download, "binance-download": binance_download}
WORKS = (*ENGINE_WORKS, *DOWNLOADS)


def end(ending):
    if ending == "exits":
        sys.exit(EXIT_STATUS)
    if ending == "raises":
        raise RuntimeError(SCRIPT_ERROR)
    if ending == "ctrl-c":
        signal.raise_signal(signal.SIGINT)


def main(work, ending, address=None):
    # Python's own Ctrl-C handler, whatever this process inherited.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logging.getLogger(" ").setLevel(logging.ERROR)
    entering, call_ended = threading.Event(), threading.Event()
    if work in ENGINE_WORKS:
        made, works, told = ENGINE_WORKS[work]
        factor, new_bars = made()
        call = lambda: works(factor, new_bars)  # noqa: E731
    else:
        call = DOWNLOADS[work](address)

    def run():
        try:
            call()
        finally:
            call_ended.set()

    worker = threading.Thread(target=run, daemon=True)
    if work in ENGINE_WORKS:
        told(worker, entering)
    worker.start()
    if work in ENGINE_WORKS:
        assert entering.wait(BUDGET_SECONDS), "the daemon thread never reached the engine"
    else:
        # Read past sys.stdin's lock: a process forked meanwhile copies that
        # lock held, and its child waits on it for good.
        assert os.read(sys.stdin.fileno(), 1), "standard input closed before the word to end"
    # One write: a classifier's lines, printed by the daemon thread, cannot split it.
    sys.stdout.write((IN_ITS_CALL if not call_ended.is_set() else "its call ended") + "\n")
    sys.stdout.flush()
    end(ending)


if __name__ == "__main__":
    main(*sys.argv[1:])
