"""The benchmark series: fetched once per process and date range, a failure
tried again only after the retry interval, and said as one WARNING of ours
once per process and cause, at DEBUG after that."""

import logging
import logging.handlers
import re
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from fake_yfinance import FakeYahooFinance
from hard_cap import within_hard_cap
from tarnwick.utils.results import _benchmark, brummage
from tarnwick.utils.results.brummage import FactorResults

RANGE = (pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-20"))


@pytest.fixture
def clock(monkeypatch):
    """The fetch's clock, moved on by hand: ``clock.now`` seconds."""

    class Clock:
        now = 1000.0

        def __call__(self):
            return self.now

    moved = Clock()
    monkeypatch.setattr(_benchmark, "clock", moved)
    return moved


@pytest.fixture
def service(monkeypatch):
    def install(**settings):
        fake = FakeYahooFinance(**settings)
        monkeypatch.setattr(brummage.yf, "download", fake.download)
        return fake

    return install


def our_warnings(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == " " and r.levelno == level]


def test_results_plots_and_repeats_fetch_once_per_range(service, small_run, clock, monkeypatch):
    fake = service(known=["VT"])
    monkeypatch.setattr(brummage.plt, "show", lambda: None)
    results = FactorResults(**small_run)
    first = results.get_full_results()
    clock.now += 10 * _benchmark.RETRY_AFTER_FAILURE_SECONDS  # a fetched series is kept for good
    second = results.get_full_results()
    results.plot_full_results()
    assert [call[:3] for call in fake.calls] == [("VT",) + RANGE]
    pd.testing.assert_frame_equal(first, second)
    assert np.isfinite(first.loc["annual_beta", "train_results"])
    brummage.download_benchmark_close(RANGE[0], RANGE[1] + pd.Timedelta(days=1))
    assert len(fake.calls) == 2  # another range, another fetch


@pytest.mark.parametrize("settings, cause", [
    ({"known": []}, "is empty (yfinance: ['VT']: YFTzMissingError('possibly delisted; no timezone found'))"),
    ({"raises": ConnectionError("offline")}, "could not be downloaded (ConnectionError: offline)"),
])
def test_failure_is_one_warning_then_debug_per_ask_and_retried_after_the_interval(
        service, clock, caplog, settings, cause):
    fake = service(**settings)
    with caplog.at_level(logging.DEBUG), caplog.at_level(logging.DEBUG, logger=" "):
        for _ in range(3):
            close = brummage.download_benchmark_close(*RANGE)
            assert close.empty and close.dtype == np.float64
        clock.now += _benchmark.RETRY_AFTER_FAILURE_SECONDS - 1
        brummage.download_benchmark_close(*RANGE)
        assert len(fake.calls) == 1
        clock.now += 1
        brummage.download_benchmark_close(*RANGE)
        assert len(fake.calls) == 2
    warnings = our_warnings(caplog)
    assert len(warnings) == 1 and our_warnings(caplog, logging.DEBUG) == warnings * 4
    assert warnings[0].startswith("Benchmark VT ") and cause in warnings[0]
    assert warnings[0].endswith("; alpha and beta are NaN")
    # yfinance's own lines stay out of the log; its logger is left as it was.
    assert [r for r in caplog.records if r.name.startswith("yfinance")] == []
    yf_logger = logging.getLogger("yfinance")
    assert yf_logger.propagate and all(not isinstance(h, logging.handlers.BufferingHandler)
                                       for h in yf_logger.handlers)


def prices_missing(tickers, start=None, end=None, **options):
    """yfinance's answer for a range it holds no prices of: its words name the range."""
    logging.getLogger("yfinance").error("%r: YFPricesMissingError('possibly delisted; no price data found  "
                                        "(1d %s -> %s)')", [tickers], start.date(), end.date())
    return FakeYahooFinance(known=[tickers]).download(tickers, start=start, end=start)  # no rows


FAILING = {
    "offline": lambda service, monkeypatch: service(raises=ConnectionError("offline")),
    "unknown": lambda service, monkeypatch: service(known=[]),
    "no-prices": lambda service, monkeypatch: monkeypatch.setattr(brummage.yf, "download", prices_missing),
}


def test_a_live_loops_failures_are_warned_of_once_per_cause(service, monkeypatch, caplog):
    # Each prediction of a daily loop asks for a range a day longer.
    asks = [("offline", logging.WARNING), ("offline", logging.DEBUG), ("no-prices", logging.WARNING),
            ("no-prices", logging.DEBUG), ("offline", logging.DEBUG), ("unknown", logging.WARNING),
            ("unknown", logging.DEBUG)]
    with caplog.at_level(logging.DEBUG, logger=" "):
        for day, (failure, _) in enumerate(asks):
            FAILING[failure](service, monkeypatch)
            close = brummage.download_benchmark_close(RANGE[0], RANGE[1] + pd.Timedelta(days=day))
            assert close.empty
        levels = [r.levelno for r in caplog.records if r.name == " "]
        assert levels == [level for _, level in asks]
        # Forgotten, as between tests: the first cause is new again.
        _benchmark.forget_fetches()
        FAILING["offline"](service, monkeypatch)
        brummage.download_benchmark_close(*RANGE)
    assert caplog.records[-1].levelno == logging.WARNING


def test_network_returning_within_a_notebook_gives_the_series(service, small_run, clock):
    service(known=[])
    results = FactorResults(**small_run)
    offline = results.get_full_results()
    assert np.isnan(offline.loc["annual_alpha", "train_results"])
    service(known=["VT"])
    clock.now += _benchmark.RETRY_AFTER_FAILURE_SECONDS
    online = results.get_full_results()
    assert np.isfinite(online.loc["annual_alpha", "train_results"])
    # Only alpha and beta depend on the benchmark.
    others = [row for row in offline.index if row not in ("annual_alpha", "annual_beta")]
    pd.testing.assert_frame_equal(offline.loc[others], online.loc[others])


def test_a_caller_changing_its_series_leaves_the_stored_one_alone(service):
    service(known=["VT"])
    first = brummage.download_benchmark_close(*RANGE)
    expected = first.copy()
    first.iloc[:] = 0.0
    pd.testing.assert_series_equal(brummage.download_benchmark_close(*RANGE), expected)


# Timed: yfinance's first request must reach the proxy within the 2 s deadline.
@pytest.mark.serial
def test_download_ends_at_its_deadline(yahoo_behind_dripping_proxy, caplog, monkeypatch):
    # yfinance's own code, every request of which meets a proxy that drips its headers.
    monkeypatch.setattr(_benchmark, "DOWNLOAD_DEADLINE_SECONDS", 2.0)
    with caplog.at_level(logging.WARNING):
        close = within_hard_cap(brummage.download_benchmark_close, *RANGE)
    assert close.empty and close.dtype == np.float64
    [warning] = our_warnings(caplog)
    assert re.fullmatch(r"Benchmark VT could not be downloaded \(DownloadDeadlineExceeded: The download of VT "
                        r"did not end within the 2 s deadline \(cut during the request to "
                        r"https://[a-z0-9.]+\.yahoo\.com\S*\)\); alpha and beta are NaN", warning)
    assert yahoo_behind_dripping_proxy.requests


def frame_names(thread):
    frame = sys._current_frames().get(thread.ident)
    names = set()
    while frame is not None:
        names.add(frame.f_code.co_name)
        frame = frame.f_back
    return names


def test_two_threads_fetching_at_once_leave_yfinances_logger_as_it_was(service, caplog, monkeypatch):
    # The first download goes on only once the second thread waits for its
    # turn: a second hold-back entered before that turn would put back the
    # first one's buffer, and yfinance's lines would vanish from then on.
    fake = service(known=[])
    yf_logger = logging.getLogger("yfinance")
    found = yf_logger.handlers[:], yf_logger.propagate
    later_range = (RANGE[0], RANGE[1] + pd.Timedelta(1, "D"))
    second = threading.Thread(target=brummage.download_benchmark_close, args=later_range)

    def download(*args, **kwargs):
        if not second.is_alive() and second.ident is None:
            second.start()
            within_hard_cap(wait_for, lambda: "download_deadline" in frame_names(second))
        return fake.download(*args, **kwargs)

    monkeypatch.setattr(brummage.yf, "download", download)
    with caplog.at_level(logging.WARNING):
        brummage.download_benchmark_close(*RANGE)
        second.join(30)
    assert not second.is_alive()
    assert len(fake.calls) == 2
    assert (yf_logger.handlers, yf_logger.propagate) == found
    assert len(our_warnings(caplog)) == 1  # one cause, said once
    assert [r for r in caplog.records if r.name.startswith("yfinance")] == []


def wait_for(condition):
    while not condition():
        time.sleep(0.01)
