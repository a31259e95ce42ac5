"""The main job: fit the pairs-trading factor on a generated universe and report it.

1. Generate ten years of daily OHLCV bars (seeded) for four securities that form
   two truly cointegrated pairs, SEC00/SEC01 and SEC02/SEC03, whose spreads
   revert with half-lives of 2 to 8 bars; the four other pairs are independent.
   The universe filter keeps all four (the most traded, without look-ahead).
2. Construct the factor and fit its twelve parameters with optuna: first
   serially, then in parallel worker processes; the second fit continues the
   same study, well past the random start-up trials.
3. Print the best parameters, backtest them on the train and test sets, print
   the results table and save the equity-curve plot to a PNG file; then list
   the closed trades per pair (planted pairs marked) and the net P&L of the
   train and test sets.
4. Ask for the live target weights, append newly arrived bars with update()
   and ask again after each, as a live loop would.
5. Erase the study file.

Runs offline: when the benchmark series cannot be reached, alpha and beta are
left out (NaN) and a notice says so. Every trial logs a start and an end line.

    python pairs_factor_example.py [--trials 40] [--jobs 2] [--keep-study]
"""

import argparse
import logging
import os
import socket
import time

import matplotlib

if not os.environ.get("DISPLAY"):
    matplotlib.use("Agg")  # no screen: draw into the file only

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import optuna  # noqa: E402
import pandas as pd  # noqa: E402

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor  # noqa: E402
from tarnwick.factors.technical.trade_report import closed_trades  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402
from tarnwick.utils.filters.pellmoor import SecurityFilter  # noqa: E402
from tarnwick.utils.inference.inference import Inference  # noqa: E402
from tarnwick.utils.results import brummage  # noqa: E402

logger = logging.getLogger(" ")

UNIVERSE_NAME = "synthetic_daily_example"
OBJECTIVE = "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"
# The factor's study file: universe, resolution, objective, then a fixed tail.
STUDY_FILE = "%s_1440_%s_0.9_PairsTradingSerialCointegrationFactor.db" % (UNIVERSE_NAME, OBJECTIVE)
PLOT_FILE = "pairs_factor_results.png"
NEW_BARS = 3
TEN_YEARS_OF_DAYS = 2520
STARTING_EQUITY = 100000.0
PLANTED_PAIRS = {("SEC00", "SEC01"), ("SEC02", "SEC03")}
BENCHMARK_HOST = ("query1.finance.yahoo.com", 443)


def benchmark_reachable(timeout_seconds: float = 3.0) -> bool:
    try:
        with socket.create_connection(BENCHMARK_HOST, timeout=timeout_seconds):
            return True
    except Exception:  # noqa: BLE001  (whatever stops the connection, there is no benchmark)
        return False


def no_benchmark(start, end):
    return pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64, name="Close")


def print_trades_per_pair(factor, results) -> None:
    """Which pairs the best parameters trade, and what the book made net of costs."""
    trades = closed_trades(factor)
    print("\nClosed trades of the best parameters per pair (* planted pair):")
    print("  %-15s %6s %6s %22s" % ("pair", "train", "test", "mean trade return"))
    counts = trades.groupby(["first", "second"])
    for (first, second), pair_trades in counts:
        mark = "*" if (first, second) in PLANTED_PAIRS else " "
        in_set = pair_trades["set"].value_counts()
        print("%s %-15s %6d %6d %22.4f" % (mark, first + "/" + second, in_set.get("train", 0),
                                           in_set.get("test", 0), pair_trades["trade_returns"].mean()))
    on_planted = sum((a, b) in PLANTED_PAIRS for a, b in zip(trades["first"], trades["second"]))
    print("  %d of %d closed trades on planted pairs" % (on_planted, len(trades)))
    train_pnl = float(results.total_pnl_after_transaction_costs_series.sum())
    test_pnl = float(results.test_total_pnl_after_transaction_costs_series.sum())
    print("Net P&L after costs on a starting equity of %.0f: train %d, test %d"
          % (STARTING_EQUITY, int(train_pnl), int(test_pnl)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=40, help="trials of each of the two fits (default 40)")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes of the parallel fit (default 2)")
    parser.add_argument("--seed", type=int, default=42, help="seed of the generated bars (default 42)")
    parser.add_argument("--keep-study", action="store_true", help="keep the study file at the end")
    args = parser.parse_args()

    if not benchmark_reachable():
        logger.info("No network: the benchmark download is skipped, alpha and beta will be NaN")
        brummage.download_benchmark_close = no_benchmark

    # The last bars arrive later, in the live loop at the end.
    ohlcv = make_ohlcv_frame(
        n_securities=4,
        n_bars=TEN_YEARS_OF_DAYS + NEW_BARS,
        n_cointegrated_pairs=2,
        seed=args.seed,
        half_life_range=(2.0, 8.0),
    )
    arriving_later = ohlcv.iloc[-NEW_BARS:]
    universe = SecurityFilter().filter_without_lookahead(
        ohlcv.iloc[:-NEW_BARS], pct_of_filtration=0.1, number_of_securities_to_keep=4
    )
    securities = Inference().infer_securities_from_OHCLV_df(universe)
    print("Universe (most traded over the first 10% of bars):", ", ".join(securities))

    factor = PairsTradingSerialCointegrationFactor(
        UNIVERSE_NAME,
        universe,
        1440,  # daily bars
        [],  # trade the whole day
        True,  # weekdays only
        objective=OBJECTIVE,
        train_split_ratio=0.8,
        starting_equity=STARTING_EQUITY,
    )
    factor.erase_fit_memory()  # start from a new study

    started = time.perf_counter()
    factor.fit(n_trials_to_estimate_params=args.trials)
    serial_seconds = time.perf_counter() - started
    started = time.perf_counter()
    factor.fit(n_trials_to_estimate_params=args.trials, n_jobs=args.jobs)
    parallel_seconds = time.perf_counter() - started
    print(
        "Serial fit: %d trials in %.1f s; parallel fit (%d workers): %d trials in %.1f s"
        % (args.trials, serial_seconds, args.jobs, args.trials, parallel_seconds)
    )

    study = optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage="sqlite:///" + STUDY_FILE)
    print("Best of %d trials: trial %d, score %.3f" % (len(study.trials), study.best_trial.number, study.best_value))
    for name, value in study.best_params.items():
        print("  %-72s %s" % (name, round(value, 4) if isinstance(value, float) else value))

    results = factor.get_full_backtest_results()
    results.plot_full_results(plot_alternate_paths=True, plot_extrapolations=True)
    plt.gcf().set_size_inches(14, 7)
    plt.savefig(PLOT_FILE, dpi=100, bbox_inches="tight")
    plt.close("all")
    print("Equity curves saved to", PLOT_FILE)
    print_trades_per_pair(factor, results)

    # Live use: the target weights as of the newest bar, then again after each
    # newly arrived bar (update takes zone-less UTC times).
    print("\nTarget weights as of the newest bar:")
    print(factor.predict().round(4).to_string())
    for when in range(NEW_BARS):
        new_bar = arriving_later.iloc[[when]][universe.columns]
        factor.update(new_bar.tz_convert("UTC").tz_localize(None))
        print("\nAfter the bar of %s arrived:" % new_bar.index[0].date())
        print(factor.predict().round(4).to_string())
    positions = factor.predict(convert_to_actual_positions=True, current_equity=100000.0)
    print("\nPositions in units for an equity of 100,000:")
    print(positions.round(2).to_string())

    if not args.keep_study:
        factor.erase_fit_memory()


if __name__ == "__main__":
    main()
