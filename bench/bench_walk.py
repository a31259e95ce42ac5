"""The engine's walk over all bars and pairs against the plain numpy /
statsmodels / scikit-learn transcription, then the engine alone at scale.

Run on demand: python bench/bench_walk.py [--securities 12] [--bars 1500] [--window 120]
                                          [--large-securities 50] [--large-bars 5000]
The comparison runs both on the same generated daily data, checks identical trades and
positions within 1e-9, then prints both times and the ratio (target >= 1000x at 6 x 600).
The scale run times the engine alone on hourly data (24 bars a trading day) and
prints time, trades and the peak memory of a cold run at half and full
length: the run's own memory grows with bars x securities (two price panels and
the fixed-point images of the log closes)
plus per-pair buffers of at most two windows (rolling stds, spread by bar)
and the Johansen test's running sums, and nothing per bar.
"""

import argparse
import os
import sys
import time
import tracemalloc

import numpy as np

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.append(_ROOT)
sys.path.append(os.path.join(_ROOT, "tests"))

from oracles_signal import PairsWalkOracle, trading_params  # noqa: E402
from signal_host import host_and_frame  # noqa: E402


def trades(store):
    return [(r["trade_securities"], r["time_of_entry"], r["time_of_exit"], r["trade_label"]) for r in store.values()]


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_resident_peak():
    # Linux resets the high-water mark of resident memory on "5".
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def best_walk_time(host, params, repeat):
    best = float("inf")
    for _ in range(repeat):
        host._finml_trades_store_dict = {}  # each run's trades only
        start = time.perf_counter()
        host.walk(params)
        best = min(best, time.perf_counter() - start)
    return best


def compare_with_transcription(args):
    params = trading_params(args.window)
    host, _ = host_and_frame(n_securities=args.securities, n_bars=args.bars, n_cointegrated_pairs=args.securities // 2,
                             seed=2024)
    oracle = PairsWalkOracle(host._data_matrix, host._data_column_names_array, host._data_datetime_array,
                             host._securities_names_list, host._NEW_SPREAD_UPDATE_INTERVAL)
    oracle.MAX_ZSCORE_ROLLING_WINDOW = host._MAX_ZSCORE_ROLLING_WINDOW

    start = time.perf_counter()
    oracle.walk(params, args.window)
    transcription = time.perf_counter() - start

    engine = best_walk_time(host, params, args.repeat)

    assert trades(host._finml_trades_store_dict) == trades(oracle.finml_trades_store_dict), "trades differ"
    np.testing.assert_allclose(host._raw_positions_matrix_array[args.window:],
                               oracle.raw_positions_matrix_array[args.window:], rtol=1e-9, atol=1e-9)
    pairs = args.securities * (args.securities - 1) // 2
    print("Comparison: %d securities (%d pairs), %d daily bars, window %d: %d trades, identical in both"
          % (args.securities, pairs, args.bars, args.window, len(oracle.finml_trades_store_dict)))
    print("  numpy/statsmodels/scikit-learn transcription: %10.1f ms" % (transcription * 1e3))
    print("  engine walk (best of %d):                      %10.2f ms" % (args.repeat, engine * 1e3))
    print("  ratio: %.0fx (target >= 1000x)" % (transcription / engine))


def engine_at_scale(args, bars):
    params = trading_params(args.large_window, zscore_halflife_multiplier=2.0)
    host, _ = host_and_frame(n_securities=args.large_securities, n_bars=bars, resolution_in_mins=60,
                             n_cointegrated_pairs=args.large_securities // 2, seed=7, bars_per_trading_day=24)
    # First run from cold: everything the run allocates (price panels, per-pair
    # state and caches, trade log) counts towards the peak.
    reset = reset_resident_peak()
    before = status_kb("VmRSS")
    tracemalloc.start()
    host.walk(params)
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    resident = (status_kb("VmHWM") - before) / 1e3 if reset else float("nan")
    elapsed = best_walk_time(host, params, args.repeat_large)
    print("  %5d hourly bars: %7.3f s (best of %d), %6d trades; peak of the first run: +%.1f MB resident, "
          "numpy %.2f MB (2 x bars x securities x 8 B = %.2f MB); data matrix %.1f MB"
          % (bars, elapsed, args.repeat_large, len(host._finml_trades_store_dict), resident, traced / 1e6,
             2 * bars * args.large_securities * 8 / 1e6, host._data_matrix.nbytes / 1e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--securities", type=int, default=12)
    parser.add_argument("--bars", type=int, default=1500)
    parser.add_argument("--window", type=int, default=120)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--large-securities", type=int, default=50)
    parser.add_argument("--large-bars", type=int, default=5000)
    parser.add_argument("--large-window", type=int, default=480)
    parser.add_argument("--repeat-large", type=int, default=2)
    parser.add_argument("--skip-transcription", action="store_true")
    args = parser.parse_args()
    if not args.skip_transcription:
        compare_with_transcription(args)
    pairs = args.large_securities * (args.large_securities - 1) // 2
    print("Scale run: engine alone, %d securities (%d pairs), window %d, Johansen on one sample a day (24 bars)"
          % (args.large_securities, pairs, args.large_window))
    for bars in (args.large_bars // 2, args.large_bars):
        engine_at_scale(args, bars)


if __name__ == "__main__":
    main()
