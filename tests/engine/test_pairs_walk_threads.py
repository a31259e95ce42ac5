"""The pairs walk split over threads gives the bits of one thread: the same
positions (added up in pair order), trades, per-pair state and failures."""

import numpy as np
import pytest

from oracles_signal import trading_params
from signal_host import host_and_frame
from tarnwick import _engine
from tarnwick._common import threads as thread_settings
from tarnwick.factors.technical import _signal

THREAD_COUNTS = [2, 3, 8, 13]


def panels(host):
    close, log_close = _signal._price_panels(host._data_matrix, _signal._close_columns(host))
    return close, log_close, host._data_datetime_array.view(np.int64)


def engine_walk(host, walk_params, window, threads):
    """A fresh walk of the host's panel: positions, trade columns, pair state, failures, last bar."""
    state = _engine.PairsWalk(host._number_of_securities, list(range(host._number_of_securities)),
                              host._NEW_SPREAD_UPDATE_INTERVAL, host._JOHANSEN_RESAMPLING_INTERVAL,
                              host._MAX_ZSCORE_ROLLING_WINDOW, host._TRIPLE_BARRIER_UPDATE_INTERVAL)
    close, log_close, times = panels(host)
    positions = np.zeros((close.shape[1], close.shape[0]))
    log = _engine.TradeLog()
    error = None
    try:
        state.walk(walk_params, close, log_close, times, window, positions, log, None, threads=threads)
    except Exception as caught:  # compared between thread counts below
        error = (type(caught), str(caught))
    return {"positions": positions, "trades": log.columns(), "state": state.pair_state(),
            "failures": state.take_multiplier_failures(), "last_bar": state.last_bar, "error": error,
            "current": state.current_positions}


def assert_same_walk(got, expected, compare_state=True):
    np.testing.assert_array_equal(got["positions"], expected["positions"])
    np.testing.assert_array_equal(got["current"], expected["current"])
    for name, column in expected["trades"].items():
        np.testing.assert_array_equal(got["trades"][name], column, err_msg=name)
    if compare_state:
        for name, column in expected["state"].items():
            np.testing.assert_array_equal(got["state"][name], column, err_msg=name)
    assert got["failures"] == expected["failures"]
    assert got["last_bar"] == expected["last_bar"]
    assert got["error"] == expected["error"]


RUNS = {
    # n_securities, n_bars, bars a day, resolution, params
    "daily": (6, 400, 1, 1440, trading_params(60)),
    "many-pairs": (11, 700, 1, 1440, trading_params(45, starting_sd_for_position_entry=0.5)),
    "hourly": (7, 900, 7, 60, trading_params(120, take_profit_std_multiplier=0.5)),
    "volatility-key-missing": (5, 350, 1, 1440, {k: v for k, v in trading_params(60).items()
                                                 if k != "rolling_volatility_halflife_multiplier"}),
    "fewer-pairs-than-threads": (3, 300, 1, 1440, trading_params(31)),
}


@pytest.mark.parametrize("run", list(RUNS))
def test_any_thread_count_walks_the_bits_of_one_thread(rng, run):
    n_securities, n_bars, per_day, resolution, params = RUNS[run]
    host, _ = host_and_frame(n_securities=n_securities, n_bars=n_bars, seed=int(rng.integers(0, 1000)),
                             resolution_in_mins=resolution, n_cointegrated_pairs=n_securities // 2,
                             bars_per_trading_day=per_day)
    walk_params = _signal._engine_params(params)
    window = params["size_of_rolling_windows"]
    expected = engine_walk(host, walk_params, window, 1)
    assert len(expected["trades"]["label"]) > 2  # the parameters trade
    if run == "volatility-key-missing":
        assert expected["failures"]
    for threads in THREAD_COUNTS:
        assert_same_walk(engine_walk(host, walk_params, window, threads), expected)


def test_a_failing_pair_ends_the_walk_at_its_bar_whatever_the_threads(rng):
    # A z-score window of multiplier x half-life beyond any float fails at
    # the first pair with a half-life above one; the pairs after it, in
    # other threads, may have run on, but what the walk returns is serial.
    host, _ = host_and_frame(n_securities=9, n_bars=400, seed=int(rng.integers(0, 1000)), n_cointegrated_pairs=2)
    walk_params = _signal._engine_params(trading_params(60))
    walk_params.zscore_halflife_multiplier = 1e308
    expected = engine_walk(host, walk_params, 60, 1)
    assert expected["error"] == (OverflowError, "cannot convert float infinity to integer")
    assert 60 <= expected["last_bar"] < 399
    for threads in THREAD_COUNTS:
        assert_same_walk(engine_walk(host, walk_params, 60, threads), expected, compare_state=False)


def test_live_steps_on_threads_continue_a_walk_as_on_one():
    params = trading_params(60)
    walk_params = _signal._engine_params(params)
    host, _ = host_and_frame(n_securities=8, n_bars=330, seed=11, n_cointegrated_pairs=4)
    close, log_close, times = panels(host)
    runs = {}
    for threads in (1, 5):
        state = _engine.PairsWalk(8, list(range(8)), 1, 1, host._MAX_ZSCORE_ROLLING_WINDOW, 1)
        log = _engine.TradeLog()
        positions = np.zeros((250, 8))
        state.walk(walk_params, np.ascontiguousarray(close[:, :250]), np.ascontiguousarray(log_close[:, :250]),
                   times[:250], 60, positions, log, None, threads=threads)
        steps = [state.step(walk_params, np.ascontiguousarray(close[:, bar - 60:bar]),
                            np.ascontiguousarray(log_close[:, bar - 60:bar]), int(times[bar]), log, None,
                            threads=threads) for bar in range(250, 330)]
        runs[threads] = (np.array(steps), log.columns(), state.pair_state())
    (steps_1, trades_1, state_1), (steps_n, trades_n, state_n) = runs[1], runs[5]
    np.testing.assert_array_equal(steps_n, steps_1)
    assert len(trades_1["label"]) > 0
    for expected, got in ((trades_1, trades_n), (state_1, state_n)):
        for name, column in expected.items():
            np.testing.assert_array_equal(got[name], column, err_msg=name)


def test_hooks_see_the_entries_in_bar_then_pair_order_whatever_the_threads():
    # With hooks the walk stays on the calling thread: features ids follow
    # the entries' order, as in a serial walk.
    host, _ = host_and_frame(n_securities=6, n_bars=300, seed=7)
    walk_params = _signal._engine_params(trading_params(60))
    close, log_close, times = panels(host)
    calls = {}
    for threads in (1, 6):
        seen = []

        def on_entry(first, second, bar, window_start, window_rows, hedge_1, hedge_2, seen=seen):
            seen.append((bar, first, second, hedge_1, hedge_2))
            return len(seen) - 1, len(seen) % 3 != 0

        state = _engine.PairsWalk(6, list(range(6)), 1, 1, host._MAX_ZSCORE_ROLLING_WINDOW, 1)
        log = _engine.TradeLog()
        positions = np.zeros((300, 6))
        state.walk(walk_params, close, log_close, times, 60, positions, log, on_entry, threads=threads)
        calls[threads] = (seen, positions, log.columns())
    assert calls[6][0] == calls[1][0] and len(calls[1][0]) > 3
    assert calls[1][0] == sorted(calls[1][0], key=lambda c: (c[0], c[1], c[2]))
    np.testing.assert_array_equal(calls[6][1], calls[1][1])
    np.testing.assert_array_equal(calls[6][2]["features_id"], calls[1][2]["features_id"])


def test_the_factor_walks_the_same_bits_with_one_thread_or_all(monkeypatch):
    params = trading_params(60)
    # All is eight threads on any machine: on one core it would be one again.
    monkeypatch.setattr(thread_settings, "usable_cores", lambda: 8)
    counted = []

    def counting():
        counted.append(thread_settings.thread_count())
        return counted[-1]

    monkeypatch.setattr(_signal, "thread_count", counting)
    results = []
    for setting in ("1", ""):
        monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
        host, _ = host_and_frame(n_securities=7, n_bars=300, seed=5)
        host.walk(params)
        results.append((host._raw_positions_matrix_array.copy(), list(host._finml_trades_store_dict.values())))
    assert counted == [1, 8]
    np.testing.assert_array_equal(results[1][0], results[0][0])
    assert [r["trade_returns"] for r in results[1][1]] == [r["trade_returns"] for r in results[0][1]]


@pytest.mark.parametrize("threads", [0, -1])
def test_thread_counts_below_one_are_refused(threads):
    host, _ = host_and_frame(n_securities=3, n_bars=100, seed=0, n_cointegrated_pairs=1)
    close, log_close, times = panels(host)
    state = _engine.PairsWalk(3, [0, 1, 2], 1, 1, 50, 1)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        state.walk(_signal._engine_params(trading_params(60)), close, log_close, times, 60, np.zeros((100, 3)),
                   _engine.TradeLog(), None, threads=threads)
