"""Parallel candle downloads against an exchange served on loopback."""

import datetime
import logging

import numpy as np
import pandas as pd
import pytest

from loopback_servers import kline_row
from tarnwick.connections.binance import _candle_download
from tarnwick.connections.binance.ostrelle import BinanceConnection
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor

DAY_MS = 86_400_000
MINUTE_MS = 60_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC
BEGIN = "-----------------------------BEGINNING BINANCE DOWNLOAD-----------------------------"
END = "-----------------------------COMPLETED BINANCE DOWNLOAD-----------------------------"


def serve_symbol(exchange, symbol, positions, interval_ms=DAY_MS, seed=0):
    rng = np.random.default_rng(seed)
    closes = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, max(positions) + 1)))
    exchange.klines[symbol] = [
        kline_row(T0 + i * interval_ms, closes[i], closes[i] * 1.01, closes[i] * 0.99, closes[i], 1000 + i, interval_ms)
        for i in positions
    ]
    return closes


def log_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == " "]


@pytest.fixture
def connection(exchange):
    return BinanceConnection("key", "secret")


def test_download_runs_in_worker_processes_and_feeds_the_factor(exchange, connection):
    closes_a = serve_symbol(exchange, "AAAUSDT", range(300), seed=1)
    closes_b = serve_symbol(exchange, "BBBUSDT", range(300), seed=2)
    frame = connection.get_daily_historical_data_for_cryptocurrencies(
        ["BBBUSDT", "AAAUSDT", "BBBUSDT", "NOPEUSDT"], datetime.datetime(2023, 6, 1), datetime.datetime(2025, 1, 1), 2
    )
    # Column groups in the order the symbols first appear; the failed one left out.
    assert [c.split("_")[0] for c in frame.columns[::5]] == ["BBBUSDT", "AAAUSDT"]
    assert len(frame) == 300 and str(frame.index.tz) == "UTC"
    np.testing.assert_array_equal(frame["AAAUSDT_close"].to_numpy(), closes_a)
    np.testing.assert_array_equal(frame["BBBUSDT_close"].to_numpy(), closes_b)
    # Workers rebuilt the connection (each copy pings) and reached this exchange.
    assert exchange.ping_count() >= 2
    factor = PairsTradingSerialCointegrationFactor("binance", frame, 1440, [], False)
    assert factor._securities_names_list == ["BBBUSDT", "AAAUSDT"]


def test_failed_and_late_symbols_are_logged_and_left_out(exchange, connection, caplog):
    serve_symbol(exchange, "AAAUSDT", range(10))
    serve_symbol(exchange, "LATEUSDT", range(8, 10))
    with caplog.at_level(logging.INFO, logger=" "):
        frame = connection.get_daily_historical_data_for_cryptocurrencies(
            ["AAAUSDT", "NOPEUSDT", "LATEUSDT"], end=datetime.datetime(2024, 2, 1), n_jobs=1
        )
    assert list(frame.columns) == ["AAAUSDT_open", "AAAUSDT_high", "AAAUSDT_low", "AAAUSDT_close", "AAAUSDT_volume"]
    assert len(frame) == 10
    assert log_lines(caplog) == [
        ("INFO", BEGIN),
        ("WARNING", "-----------------------------DOWNLOAD FAILED FOR NOPEUSDT-----------------------------"),
        ("WARNING", "Cause: BinanceAPIException: APIError(code=-1121): Invalid symbol."),
        ("INFO", END),
        ("WARNING", "-----------------------------DROPPED LATEUSDT | ITS CANDLES COVER 2 OF 10 BARS, FEWER THAN 6"
                    "-----------------------------"),
    ]


def test_minute_candles_come_in_pages(exchange, connection):
    serve_symbol(exchange, "AAAUSDT", range(1500), MINUTE_MS)
    frame = connection.get_minute_historical_data_for_cryptocurrencies(
        ["AAAUSDT"], datetime.datetime(2023, 12, 31, 23), datetime.datetime(2024, 1, 3, 17, 45), 2
    )
    assert len(frame) == 1500 and set(np.diff(frame.index.asi8)) == {60_000_000}
    start_times = [int(query["startTime"]) for query in exchange.kline_requests("AAAUSDT")]
    # The earliest candle first, then pages of at most 1,000 from it.
    assert start_times == [0, T0, T0 + 1000 * MINUTE_MS]
    last = exchange.kline_requests("AAAUSDT")[-1]
    assert last["limit"] == "1000" and int(last["endTime"]) == T0 + 2 * DAY_MS


def test_time_of_day_does_not_reach_the_exchange(exchange, connection):
    serve_symbol(exchange, "AAAUSDT", range(5))
    days = [(datetime.datetime(2023, 12, 31, h), datetime.datetime(2024, 1, 20, h)) for h in (0, 23)]
    frames = [connection.get_daily_historical_data_for_cryptocurrencies(["AAAUSDT"], s, e, 1) for s, e in days]
    pd.testing.assert_frame_equal(*frames)
    # The earliest-candle request asks up to now; the page requests must match.
    first_call, second_call = exchange.kline_requests("AAAUSDT")[1::2]
    assert first_call == second_call and int(first_call["endTime"]) == T0 + 19 * DAY_MS


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_stalled_symbol_times_out_and_is_left_out(exchange, connection, read_timeouts_first, n_jobs):
    # The client's timeout set in this process reaches the workers too: the stall outlasts it.
    serve_symbol(exchange, "AAAUSDT", range(10))
    serve_symbol(exchange, "SLOWUSDT", range(10))
    exchange.stalled_symbols.add("SLOWUSDT")
    frame = connection.get_daily_historical_data_for_cryptocurrencies(
        ["SLOWUSDT", "AAAUSDT"], end=datetime.datetime(2024, 2, 1), n_jobs=n_jobs
    )
    assert [c.split("_")[0] for c in frame.columns[::5]] == ["AAAUSDT"]


@pytest.mark.parametrize("args", [(), ([],), (["NOPEUSDT", "NONEUSDT"],)])
def test_nothing_downloaded_is_a_clear_error(exchange, connection, caplog, args):
    with caplog.at_level(logging.INFO, logger=" "), pytest.raises(Exception) as excinfo:
        connection.get_daily_historical_data_for_cryptocurrencies(*args, n_jobs=1)
    assert excinfo.type is Exception and excinfo.value.args == (_candle_download.NOTHING_DOWNLOADED,)
    banners = [line for level, line in log_lines(caplog) if level == "INFO"]
    assert banners == [BEGIN, END]


def test_omitted_end_is_now_at_the_call(exchange, connection, fix_now):
    serve_symbol(exchange, "AAAUSDT", range(5))
    fix_now(_candle_download, datetime.datetime(2024, 1, 4, 15, 30))
    frame = connection.get_daily_historical_data_for_cryptocurrencies(["AAAUSDT"], n_jobs=1)
    assert int(exchange.kline_requests("AAAUSDT")[-1]["endTime"]) == T0 + 3 * DAY_MS
    assert len(frame) == 4


def test_defaults_and_worker_count_reach_the_common_body(monkeypatch):
    seen = []

    class Recording(BinanceConnection):
        def initialize_binance_client(self):
            self.binance_client = None

    setattr(Recording, "__boiler_plate_for_get_historical_data_for_cryptocurrency",
            lambda self, *values: seen.append(values))
    connection = Recording("key", "secret")
    connection.get_daily_historical_data_for_cryptocurrencies()
    connection.get_daily_historical_data_for_cryptocurrencies(n_jobs=3)
    connection.get_minute_historical_data_for_cryptocurrencies()
    (daily_1, *_), (daily_2, *_), (minute, *_) = [(v[1], v) for v in seen]
    assert [v[0] for v in seen] == ["1d", "1d", "1m"]
    assert daily_1 is daily_2 and daily_1 == [] and minute is not daily_1
    assert seen[0][2] == datetime.datetime(1995, 5, 22) and seen[0][3] is None
    assert [v[4] for v in seen] == [-1, 3, -1]
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        connection.get_minute_historical_data_for_cryptocurrencies([], None, None, 1, 2)
