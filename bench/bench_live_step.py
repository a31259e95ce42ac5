"""What a live user of the pairs factor pays per bar: ``update`` with one new
bar, then ``predict()``, on a fitted factor; this tree against a baseline (an
earlier commit of the package) measured in the same run. Also one live step
of the factor (every pair stepped once on the newest window) against a full
rerun of the walk over every bar.

Run on demand: python bench/bench_live_step.py [--baseline c118808] [--rounds 5]
[--securities 50 [20 ...]] [--bars 600 6000 60000] [--window 120] [--new-bars 60]
[--skip-walk]

Each number of securities is measured on each history (--bars); at 50
securities a process on 60,000 bars takes over a minute (the fit and the
first predict walk every bar), so --rounds 3 --skip-walk makes a run of about
ten minutes on 8 cores.

Checked first, on this tree (unless --skip-walk), for each case: the live step
equals the walk's next row on one bar more. Then it prints the time of the
walk, its cost per bar, the time of the live step and the step's cost in walk
bars.

Per bar: each round runs one fresh process per version, the order of the
versions alternating from round to round; each process has the package of
this tree or of the baseline commit (exported to a temporary directory and
given this tree's compiled engine, so only the Python side differs; each
process reports the package it imported, and one that imported the other
version is an error) and works in a temporary working directory (the study
file goes there); the download of the benchmark's closes is replaced by an
empty series and any connection beyond loopback fails, so nothing reaches
the network. The process builds
the factor on the first ``--bars`` bars, queues the parameters (window
``--window``) in its study and fits it on that one trial, predicts once (the
backtest, then the first step), then times ``--new-bars`` times
``update(one new bar)`` followed by ``predict()`` with a rerun threshold
beyond the bar, so that each call steps the newest window alone (with the
default five minutes, every daily bar reruns the whole backtest). Each round
measures every case in both versions, the order of the versions alternating
from round to round. It prints the median per-bar times of each version and
case (medians over the rounds of each process's median), and the medians of
each round's ratios: this tree / baseline, and this tree on each history /
this tree on the fewest bars. Goals: at the fewest bars at most 1.05x the
baseline; at the most bars at most 1.5x this tree's own time at the fewest.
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

from bench_fit import _export_baseline, _load, measure_in_fresh_process, package_of_this_process  # noqa: E402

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


def walk_and_step(securities, bars, window):
    """Seconds of the full walk and of one live step; the step checked against the walk first."""
    import logging

    import numpy as np

    logging.getLogger(" ").setLevel(logging.ERROR)
    params = _params(window)
    frame = _frame(securities, bars + 1)
    factor, longer = _factor_on(frame.iloc[:bars]), _factor_on(frame)
    walk_time = best_of(getattr(factor, WALK), params, factor._data_matrix, window)
    walked = getattr(longer, WALK)(params, longer._data_matrix, window)
    step_positions = live_step(factor, params, window).copy()
    assert np.array_equal(step_positions, walked[bars]), "live step differs from the walk's next row"
    # Steps continue the state; each timed call is one more bar beyond the data.
    return walk_time, best_of(live_step, factor, params, window, repeat=20)


# ---------------------------------------------------------------------------
# The run


def _median(values):
    return statistics.median(list(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="c118808")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--securities", type=int, nargs="+", default=[50])
    parser.add_argument("--bars", type=int, nargs="+", default=[600, 6000, 60000])
    parser.add_argument("--window", type=int, default=120)
    parser.add_argument("--new-bars", type=int, default=60)
    parser.add_argument("--skip-walk", action="store_true", help="leave out the walk and the live step alone")
    parser.add_argument("--measure", nargs=4, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(dict(measure_per_bar(*args.measure), package=package_of_this_process())))
        return

    sys.path.insert(0, HERE)  # this tree's package, not an installed copy
    print("start: " + _load())
    cases = [(securities, bars) for securities in args.securities for bars in sorted(args.bars)]
    if not args.skip_walk:
        for securities, bars in cases:
            walk_and_step_report(securities, bars, args.window)

    measured = {}  # (securities, bars) -> version -> one measurement per round
    with tempfile.TemporaryDirectory() as baseline_root:
        versions = {"baseline": _export_baseline(args.baseline, baseline_root), "this tree": HERE}
        # Rounds outermost: each round measures every history in both versions, so
        # the ratios between histories pair measurements taken close together.
        for round_ in range(args.rounds):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for case in cases:
                for name in order:
                    run = measure_in_fresh_process(__file__, versions[name], case + (args.window, args.new_bars))
                    measured.setdefault(case, {}).setdefault(name, []).append(run)
            print("round %d of %d done: %s" % (round_ + 1, args.rounds, _load()), flush=True)
    for case, by_version in measured.items():
        digests = {run["weights"] for runs in by_version.values() for run in runs}
        assert len(digests) == 1, "the versions' weights differ at %d securities, %d bars" % case
    print("equal: in every round both versions gave the same weights at each of the %d bars, in every case"
          % (args.new_bars + 1))
    per_bar_report(args, versions, cases, measured)
    print("end: " + _load())


def walk_and_step_report(securities, bars, window):
    pairs = securities * (securities - 1) // 2
    print("\n%d securities (%d pairs), %d daily bars, window %d" % (securities, pairs, bars, window))
    walk_time, step_time = walk_and_step(securities, bars, window)
    walked_bars = bars - window
    per_walk_bar = walk_time / walked_bars
    print("full walk (rerun): %9.2f ms  = %.3f ms per bar over %d bars" % (walk_time * 1e3, per_walk_bar * 1e3,
                                                                          walked_bars))
    print("live step:         %9.2f ms  = %.2f walk bars" % (step_time * 1e3, step_time / per_walk_bar))
    print("rerun / live step: %9.1fx" % (walk_time / step_time))


def _per_bar(run):
    return [u + p for u, p in zip(run["update"], run["predict"])]


def per_bar_report(args, versions, cases, measured):
    print("\nupdate(one new bar) + predict() per bar, ms: medians of %d rounds of each process's median over %d bars"
          % (args.rounds, args.new_bars))
    print("%10s %7s %-10s %9s %9s %9s %9s %9s %14s" % (
        "securities", "bars", "version", "update", "predict", "per bar", "mean", "slowest", "first predict"))
    per_bar = {}  # (case, version) -> each round's median per bar
    for case in cases:
        for name in versions:
            runs = measured[case][name]
            per_bar[case, name] = [_median(_per_bar(run)) for run in runs]
            print("%10d %7d %-10s %9.3f %9.3f %9.3f %9.3f %9.3f %14.1f" % (
                case + (name, 1e3 * _median(_median(run["update"]) for run in runs),
                        1e3 * _median(_median(run["predict"]) for run in runs), 1e3 * _median(per_bar[case, name]),
                        1e3 * _median(statistics.mean(_per_bar(run)) for run in runs),
                        1e3 * _median(max(_per_bar(run)) for run in runs),
                        1e3 * _median(run["first predict"] for run in runs))))
    print("(mean and slowest: over the bars of a process, the first update's copy of the history into its "
          "growing arrays included; first predict: the backtest, then the first step; untimed in the per-bar "
          "figures)")

    def ratio(numerator, denominator):
        return _median(t / b for t, b in zip(per_bar[numerator], per_bar[denominator]))

    print("\nmedians of each round's ratio of the per-bar figures:")
    for securities in args.securities:
        fewest, most = (securities, min(args.bars)), (securities, max(args.bars))
        for case in [c for c in cases if c[0] == securities]:
            against_baseline = ratio((case, "this tree"), (case, "baseline"))
            print("%d securities, %6d bars: this tree / %s %.3fx%s; this tree / its own at %d bars %.3fx%s" % (
                securities, case[1], args.baseline, against_baseline,
                " (goal: at most 1.05x)" if case == fewest else "",
                fewest[1], ratio((case, "this tree"), (fewest, "this tree")),
                " (goal: at most 1.5x)" if case == most and most != fewest else ""))


if __name__ == "__main__":
    main()
