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
4. Train the meta-labelling entry classifier on the trades of the best
   parameters (a short search: three trials, small ensembles), then backtest
   again with the classifier vetoing entries and compare.
5. Ask for the live target weights (the classifier still gating entries),
   append newly arrived bars with update() and ask again after each, as a
   live loop would.
6. Erase both study files and the classifier's model file.

Runs offline: when the benchmark series cannot be reached, alpha and beta are
left out (NaN) and a notice says so. Every trial logs a start and an end line.

The classifier's model file goes where the package keeps them,
../finML/saved_models/ relative to the working directory; the example creates
that directory.

    python pairs_factor_example.py [--trials 40] [--jobs 2] [--classifier-trials 3] [--seed 42] [--keep-study]
"""

import argparse
import contextlib
import io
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
from tarnwick.finML import kestrine  # noqa: E402
from tarnwick.finML.calverett import FeatureEngineer  # noqa: E402
from tarnwick.finML.kestrine import OptimalEntryClassifier  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402
from tarnwick.utils.filters.pellmoor import SecurityFilter  # noqa: E402
from tarnwick.utils.inference.inference import Inference  # noqa: E402
from tarnwick.utils.results import brummage  # noqa: E402

logger = logging.getLogger(" ")

UNIVERSE_NAME = "synthetic_daily_example"
OBJECTIVE = "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"
# The factor's study file: universe, resolution, objective, then a fixed tail.
STUDY_FILE = "%s_1440_%s_0.9_PairsTradingSerialCointegrationFactor.db" % (UNIVERSE_NAME, OBJECTIVE)
# The classifier's own study, beside the factor's.
CLASSIFIER_STUDY_FILE = STUDY_FILE[: -len(".db")] + "_OptimalEntryClassifier.db"
PLOT_FILE = "pairs_factor_results.png"
NEW_BARS = 3
TEN_YEARS_OF_DAYS = 2520
STARTING_EQUITY = 100000.0
PLANTED_PAIRS = {("SEC00", "SEC01"), ("SEC02", "SEC03")}
BENCHMARK_HOST = ("query1.finance.yahoo.com", 443)
MODEL_DIRECTORY = os.path.join("..", "finML", "saved_models")
MODEL_FILE = os.path.join(MODEL_DIRECTORY, "PairsTradingSerialCointegrationFactor_OptimalEntryClassifier.pkl")
# One trade per group of its purged cross-validation (ten groups).
MINIMUM_CLASSIFIER_TRADES = 10
# Ensembles of up to 10,000 estimators over 120 purged folds take minutes a
# trial; a few dozen keep the example's search to seconds.
SMALL_ENSEMBLES = {"AdaBoostClassifier_n_estimators": (1, 20), "BaggingClassifier_n_estimators": (1, 20)}


def benchmark_reachable(timeout_seconds: float = 3.0) -> bool:
    try:
        with socket.create_connection(BENCHMARK_HOST, timeout=timeout_seconds):
            return True
    except Exception:  # noqa: BLE001  (whatever stops the connection, there is no benchmark)
        return False


def no_benchmark(start, end):
    return pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64, name="Close")


def net_pnl(results) -> tuple:
    """Train and test net P&L after costs, as the results table truncates them."""
    return (int(results.total_pnl_after_transaction_costs_series.sum()),
            int(results.test_total_pnl_after_transaction_costs_series.sum()))


def with_verdicts_counted(call):
    """Runs ``call`` with the classifier's one line per candidate entry caught;
    returns its result and the (taken, vetoed) counts of those lines."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        result = call()
    verdicts = [line for line in printed.getvalue().splitlines() if "| PREDICTION: " in line]
    taken = sum(line.endswith("PREDICTION: True") for line in verdicts)
    return result, (taken, len(verdicts) - taken)


def print_trades_per_pair(factor, results) -> pd.DataFrame:
    """Which pairs the best parameters trade, and what the book made net of costs."""
    trades = closed_trades(factor)
    print("\nClosed trades of the best parameters per pair (* planted pair):")
    print("  %-15s %6s %6s %22s" % ("pair", "train", "test", "mean trade return"))
    for (first, second), pair_trades in trades.groupby(["first", "second"]):
        mark = "*" if (first, second) in PLANTED_PAIRS else " "
        in_set = pair_trades["set"].value_counts()
        print("%s %-15s %6d %6d %22.4f" % (mark, first + "/" + second, in_set.get("train", 0),
                                           in_set.get("test", 0), pair_trades["trade_returns"].mean()))
    on_planted = sum((a, b) in PLANTED_PAIRS for a, b in zip(trades["first"], trades["second"]))
    print("  %d of %d closed trades on planted pairs" % (on_planted, len(trades)))
    print("Net P&L after costs on a starting equity of %.0f: train %d, test %d" % ((STARTING_EQUITY,) + net_pnl(results)))
    return trades


def train_entry_classifier(factor, trials: int, jobs: int, train_trades: int) -> None:
    """Fits the classifier on the best parameters' trades, then backtests with it."""
    if train_trades < MINIMUM_CLASSIFIER_TRADES:
        print("\nEntry classifier left out: the best parameters close %d train trades, it needs %d"
              % (train_trades, MINIMUM_CLASSIFIER_TRADES))
        return
    kestrine.SEARCH_BOUNDS.update(SMALL_ENSEMBLES)
    os.makedirs(MODEL_DIRECTORY, exist_ok=True)
    factor.initialize_finML_data_structures(FeatureEngineer(), OptimalEntryClassifier())
    started = time.perf_counter()
    # One more factor trial (fit always runs some), then the best parameters'
    # run with features at every entry, then the classifier's own search.
    factor.fit(n_trials_to_estimate_params=1, fit_finML=True, n_trials_to_estimate_params_for_finML=trials,
               n_jobs_for_finML=jobs)
    print("\nEntry classifier: %d trials and the final fit in %.1f s, model in %s"
          % (trials, time.perf_counter() - started, MODEL_FILE))
    gated, (taken, vetoed) = with_verdicts_counted(factor.get_full_backtest_results)
    print("With the classifier: %d candidate entries taken, %d vetoed; net P&L train %d, test %d"
          % ((taken, vetoed) + net_pnl(gated)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=40, help="trials of each of the two fits (default 40)")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes of the parallel fit (default 2)")
    parser.add_argument("--classifier-trials", type=int, default=3,
                        help="trials of the entry classifier's search; 0 leaves it out (default 3)")
    parser.add_argument("--seed", type=int, default=42, help="seed of the generated bars (default 42)")
    parser.add_argument("--keep-study", action="store_true", help="keep both study files and the model file at the end")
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

    storage = optuna.storages.RDBStorage("sqlite:///" + STUDY_FILE)
    study = optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage=storage)
    print("Best of %d trials: trial %d, score %.3f" % (len(study.trials), study.best_trial.number, study.best_value))
    for name, value in study.best_params.items():
        print("  %-72s %s" % (name, round(value, 4) if isinstance(value, float) else value))
    # Closed: an open connection keeps erase_fit_memory from removing the file.
    storage.engine.dispose()

    results = factor.get_full_backtest_results()
    # Interactive, show() returns at once: on a screen the window closed by
    # hand would take the figure with it before it is saved.
    with plt.ion():
        results.plot_full_results(plot_alternate_paths=True, plot_extrapolations=True)
    plt.gcf().set_size_inches(14, 7)
    plt.savefig(PLOT_FILE, dpi=100, bbox_inches="tight")
    print("Equity curves saved to", PLOT_FILE)
    plt.show()  # on a screen: until its window is closed
    plt.close("all")
    trades = print_trades_per_pair(factor, results)
    if args.classifier_trials > 0:
        train_entry_classifier(factor, args.classifier_trials, args.jobs, int((trades["set"] == "train").sum()))

    # Live use: the target weights as of the newest bar, then again after each
    # newly arrived bar (update takes zone-less UTC times). Each predict reruns
    # the backtest, the classifier judging every candidate entry again.
    print("\nTarget weights as of the newest bar:")
    print(with_verdicts_counted(factor.predict)[0].round(4).to_string())
    for when in range(NEW_BARS):
        new_bar = arriving_later.iloc[[when]][universe.columns]
        factor.update(new_bar.tz_convert("UTC").tz_localize(None))
        print("\nAfter the bar of %s arrived:" % new_bar.index[0].date())
        print(with_verdicts_counted(factor.predict)[0].round(4).to_string())
    positions, _ = with_verdicts_counted(
        lambda: factor.predict(convert_to_actual_positions=True, current_equity=100000.0))
    print("\nPositions in units for an equity of 100,000:")
    print(positions.round(2).to_string())

    if not args.keep_study:
        factor.erase_fit_memory()
        for file_name in (CLASSIFIER_STUDY_FILE, MODEL_FILE):
            if os.path.exists(file_name):
                os.remove(file_name)


if __name__ == "__main__":
    main()
