"""What a live user of the pairs factor pays per bar: ``update`` with one new
bar, then ``predict()``, on a fitted factor; this tree against a baseline (an
earlier commit of the package) measured in the same run. Also one live step
of the factor (every pair stepped once on the newest window) against a full
rerun of the walk over every bar.

Run on demand: python bench/bench_live_step.py [--baseline 8b4a8a8] [--rounds 5]
[--securities 50] [--bars 600] [--window 120] [--new-bars 60]

Checked first, on this tree: the live step equals the walk's next row on one
bar more. Then it prints the time of the walk, its cost per bar, the time of
the live step and the step's cost in walk bars.

Per bar: each round runs one fresh process per version, the order of the
versions alternating from round to round; each process has the package of
this tree or of the baseline commit (exported to a temporary directory and
given this tree's compiled engine, so only the Python side differs) and works
in a temporary working directory (the study file goes there); the download of
the benchmark's closes is replaced by an empty series and any connection
beyond loopback fails, so nothing reaches the network. The process builds
the factor on the first ``--bars`` bars, queues the parameters (window
``--window``) in its study and fits it on that one trial, predicts once (the
backtest, then the first step), then times ``--new-bars`` times
``update(one new bar)`` followed by ``predict()`` with a rerun threshold
beyond the bar, so that each call steps the newest window alone (with the
default five minutes, every daily bar reruns the whole backtest). It prints
the median per-bar times of each version (medians over the rounds of each
process's median) and the median of each round's ratio, this tree / baseline.
Both versions must give the same weights at every bar, and no timed call may
rerun the backtest.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "bench"))
sys.path.append(os.path.join(HERE, "tests"))  # trading_params

from bench_fit import _export_baseline, _load, measure_in_fresh_process  # noqa: E402

WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
WINDOW = "__populate_rolling_window_matrix"
STEP = "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor"
# Minutes beyond any gap between two daily bars: predict() steps, never reruns.
STEP_ONLY = 10**9
SEED = 11


def _frame(securities, bars):
    from tarnwick.synthetic import make_ohlcv_frame

    return make_ohlcv_frame(securities, bars, 1440, securities // 2, seed=SEED)


def _factor_on(frame):
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor

    return PairsTradingSerialCointegrationFactor("bench", frame, 1440, [], True)  # weekday bars, as generated


def _params(window):
    from trading_params import TRADING_PARAMS

    return dict(TRADING_PARAMS, size_of_rolling_windows=window)


# ---------------------------------------------------------------------------
# Per bar, in a process of its own (the package on sys.path is the version)


def _offline():
    """The benchmark's closes an empty series; any connection beyond loopback an error."""
    import socket

    import numpy as np
    import pandas as pd

    from tarnwick.utils.results import brummage

    brummage.download_benchmark_close = lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64
    )
    connect = socket.socket.connect

    def loopback_only(sock, address):
        host = address[0] if isinstance(address, tuple) else address
        if sock.family == getattr(socket, "AF_UNIX", None) or str(host).startswith("127.") or host == "::1":
            return connect(sock, address)
        raise RuntimeError("the benchmark must not reach the network (tried %r)" % (address,))

    socket.socket.connect = loopback_only


def _fitted_factor(frame, params):
    """The factor fitted on one trial, the given parameters queued in its study."""
    from tarnwick._study.storage import open_study_storage
    from tarnwick.factors.technical import _fitting

    factor = _factor_on(frame)
    with open_study_storage(_fitting.study_database_path(factor)) as storage:
        _fitting.create_or_load_study(factor, storage).enqueue_trial(params)
    factor.fit(n_trials_to_estimate_params=1, n_jobs=1)
    assert factor._factor_best_params_dict == params, "the fit did not run the queued parameters"
    return factor


def measure_per_bar(securities, bars, window, new_bars):
    """Seconds of each bar's update and predict, and a digest of the weights."""
    import hashlib
    import logging

    import numpy as np

    _offline()
    logging.getLogger(" ").setLevel(logging.ERROR)  # no fit banners, no slippage-estimate warnings
    frame = _frame(securities, bars + new_bars)
    utc = frame.index.tz_convert("UTC").tz_localize(None)
    blocks = [frame.iloc[row: row + 1].set_axis(utc[row: row + 1]) for row in range(bars, bars + new_bars)]
    factor = _fitted_factor(frame.iloc[:bars], _params(window))

    backtests = []
    backtest = factor.get_full_backtest_results
    factor.get_full_backtest_results = lambda: backtests.append(1) or backtest()
    started = time.perf_counter()
    weights = [factor.predict(number_of_minutes_away_before_needing_to_rerun=STEP_ONLY).to_numpy()]
    first_predict = time.perf_counter() - started
    first_backtests = len(backtests)

    updates, predicts = [], []
    for block in blocks:
        started = time.perf_counter()
        factor.update(block)
        updated = time.perf_counter()
        table = factor.predict(number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)
        predicts.append(time.perf_counter() - updated)
        updates.append(updated - started)
        weights.append(table.to_numpy())
    assert len(backtests) == first_backtests == 1, "a timed predict() reran the backtest"
    digest = hashlib.sha256(np.ascontiguousarray(np.concatenate(weights), dtype=np.float64).tobytes()).hexdigest()
    return {"update": updates, "predict": predicts, "first predict": first_predict, "weights": digest}


# ---------------------------------------------------------------------------
# The live step against the walk, in this process (this tree)


def best_of(function, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        function(*args)
        best = min(best, time.perf_counter() - started)
    return best


def live_step(factor, params, window):
    import numpy as np

    bars, columns = factor._data_matrix.shape
    rows = getattr(factor, WINDOW)(np.zeros((window, columns)), factor._data_matrix, bars - window, window, columns)
    return getattr(factor, STEP)(params, rows, window)


def walk_and_step(args):
    """Seconds of the full walk and of one live step; the step checked against the walk first."""
    import logging

    import numpy as np

    logging.getLogger(" ").setLevel(logging.ERROR)
    params = _params(args.window)
    frame = _frame(args.securities, args.bars + 1)
    factor, longer = _factor_on(frame.iloc[: args.bars]), _factor_on(frame)
    walk_time = best_of(getattr(factor, WALK), params, factor._data_matrix, args.window)
    walked = getattr(longer, WALK)(params, longer._data_matrix, args.window)
    step_positions = live_step(factor, params, args.window).copy()
    assert np.array_equal(step_positions, walked[args.bars]), "live step differs from the walk's next row"
    # Steps continue the state; each timed call is one more bar beyond the data.
    return walk_time, best_of(live_step, factor, params, args.window, repeat=20)


# ---------------------------------------------------------------------------
# The run


def _median(values):
    return statistics.median(list(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="8b4a8a8")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--securities", type=int, default=50)
    parser.add_argument("--bars", type=int, default=600)
    parser.add_argument("--window", type=int, default=120)
    parser.add_argument("--new-bars", type=int, default=60)
    parser.add_argument("--measure", nargs=4, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure_per_bar(*args.measure)))
        return

    sys.path.insert(0, HERE)  # this tree's package, not an installed copy
    print("start: " + _load())
    pairs = args.securities * (args.securities - 1) // 2
    print("%d securities (%d pairs), %d daily bars, window %d" % (args.securities, pairs, args.bars, args.window))
    walk_time, step_time = walk_and_step(args)
    walked_bars = args.bars - args.window
    per_walk_bar = walk_time / walked_bars
    print("full walk (rerun): %9.2f ms  = %.3f ms per bar over %d bars" % (walk_time * 1e3, per_walk_bar * 1e3,
                                                                          walked_bars))
    print("live step:         %9.2f ms  = %.2f walk bars" % (step_time * 1e3, step_time / per_walk_bar))
    print("rerun / live step: %9.1fx" % (walk_time / step_time))

    measured = {}  # version -> one measurement per round
    arguments = (args.securities, args.bars, args.window, args.new_bars)
    with tempfile.TemporaryDirectory() as baseline_root:
        versions = {"baseline": _export_baseline(args.baseline, baseline_root), "this tree": HERE}
        for round_ in range(args.rounds):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for name in order:
                measured.setdefault(name, []).append(measure_in_fresh_process(__file__, versions[name], arguments))
            print("round %d of %d done: %s" % (round_ + 1, args.rounds, _load()), flush=True)
    digests = {run["weights"] for runs in measured.values() for run in runs}
    assert len(digests) == 1, "the versions' weights differ"
    print("equal: in every round both versions gave the same weights at each of the %d bars" % (args.new_bars + 1))

    print("\nupdate(one new bar) + predict() per bar, ms: medians of %d rounds of each process's median over %d bars"
          % (args.rounds, args.new_bars))
    print("%-10s %10s %10s %10s %10s %14s" % ("version", "update", "predict", "per bar", "mean", "first predict"))
    per_bar = {}
    for name in versions:
        runs = measured[name]
        per_bar[name] = [_median(u + p for u, p in zip(run["update"], run["predict"])) for run in runs]
        print("%-10s %10.3f %10.3f %10.3f %10.3f %14.1f" % (
            name, 1e3 * _median(_median(run["update"]) for run in runs),
            1e3 * _median(_median(run["predict"]) for run in runs), 1e3 * _median(per_bar[name]),
            1e3 * _median(statistics.mean(u + p for u, p in zip(run["update"], run["predict"])) for run in runs),
            1e3 * _median(run["first predict"] for run in runs)))
    print("(mean: the mean per bar, the first update's once-per-256-bars work included; first predict: the "
          "backtest, then the first step; untimed in the per-bar figures)")
    ratios = [t / b for t, b in zip(per_bar["this tree"], per_bar["baseline"])]
    print("per bar, this tree / %s: %.3fx (median of each round's ratio; rounds %s)" % (
        args.baseline, _median(ratios), ", ".join("%.3f" % ratio for ratio in ratios)))
    print("per bar, this tree, in walk bars: %.2f" % (_median(per_bar["this tree"]) / per_walk_bar))
    print("end: " + _load())


if __name__ == "__main__":
    main()
