"""Trials per second of the factor's fit, serially and with two worker processes,
and where a trial's time goes (engine, objective, the run's own steps, optuna).

Both fits score the same parameter sets: the parallel fit draws them, the
serial fit takes them from its queue, so the ratio compares like with like.

Run on demand: python bench/bench_fit.py [--trials N] [--jobs N]
12 securities x 1,500 daily bars. Works in a temporary directory (the study
files go there) and never reaches the network (no benchmark download).

First checks that trials scored in worker processes equal the same parameters
run in this process, then times the fits and prints the ratio.
Targets: engine and objective below 30 % of a trial, parallel trials at least
1.6x the serial rate on two cores.
"""

import argparse
import logging
import os
import tempfile
import time
from collections import defaultdict

import numpy as np
import optuna
import pandas as pd
from joblib import Parallel, delayed

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage
from tarnwick.utils.results.brummage import FactorResults

RUN = "__run_pairs_trading_serial_cointegration_factor"
WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
ACCOUNTING = "__get_results_from_positions_matrix"


def no_benchmark(start, end):
    return pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64)


def new_factor(universe):
    frame = make_ohlcv_frame(n_securities=12, n_bars=1500, n_cointegrated_pairs=4, seed=3)
    return Factor(universe, frame, 1440, [], True)


def warm_up_worker():
    new_factor("warm")  # imports the package and builds a factor once


def study_of(factor):
    name = "%s_1440_%s_0.9_PairsTradingSerialCointegrationFactor.db" % (factor._universe_name, factor._objective)
    return optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage="sqlite:///" + name)


def check_worker_scores(trials, jobs):
    """Every trial a worker scored equals the same parameters scored here."""
    factor = new_factor("bench_check")
    factor.fit(trials, jobs)
    run = getattr(factor, RUN)
    completed = [t for t in study_of(factor).trials if t.value is not None]
    for trial in completed:
        train = run(None, False, trial.params, False)
        assert train.get_objective_score(objective=factor._objective) == trial.value, trial.number
    factor.erase_fit_memory()
    return len(completed)


class Timers:
    """Class-level wrappers that add up the seconds spent in each step."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.saved = []

    def wrap(self, owner, name, label):
        original = owner.__dict__[name]

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.seconds[label] += time.perf_counter() - start

        self.saved.append((owner, name, original))
        setattr(owner, name, timed)

    def restore(self):
        for owner, name, original in reversed(self.saved):
            setattr(owner, name, original)


def parallel_fit(trials, jobs):
    factor = new_factor("bench_parallel")
    start = time.perf_counter()
    factor.fit(trials, jobs)
    seconds = time.perf_counter() - start
    scored = [(t.params, t.value) for t in study_of(factor).trials]
    factor.erase_fit_memory()
    return seconds, scored


def serial_fit_of_the_same_trials(scored, trials):
    """A serial fit that draws exactly the parallel fit's parameters (queued first)."""
    factor = new_factor("bench_serial")
    with _fitting.open_study_storage(_fitting.study_database_path(factor)) as storage:
        study = _fitting.create_or_load_study(factor, storage)
        for params, _ in scored:
            study.enqueue_trial(params)
    start = time.perf_counter()
    factor.fit(trials, 1)
    seconds = time.perf_counter() - start
    for trial, (params, value) in zip(study_of(factor).trials, scored):
        assert trial.params == params and trial.value == value, trial.number
    factor.erase_fit_memory()
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=2)
    args = parser.parse_args()

    logging.getLogger(" ").setLevel(logging.WARNING)
    brummage.download_benchmark_close = no_benchmark
    with tempfile.TemporaryDirectory() as directory:
        os.chdir(directory)
        checked = check_worker_scores(8, args.jobs)
        print("equal: %d worker-scored trials match in-process runs of the same parameters" % checked)

        # Start the worker processes once, so the parallel timing is the trials'.
        Parallel(n_jobs=args.jobs)(delayed(warm_up_worker)() for _ in range(args.jobs))

        parallel, scored = parallel_fit(args.trials, args.jobs)
        timers = Timers()
        timers.wrap(Factor, RUN, "run")
        timers.wrap(Factor, WALK, "engine walk")
        timers.wrap(Factor, ACCOUNTING, "engine accounting")
        timers.wrap(FactorResults, "get_objective_score", "objective")
        try:
            serial = serial_fit_of_the_same_trials(scored, args.trials)
        finally:
            timers.restore()
        print("equal: a serial fit of the same %d parameter sets scores each as the workers did" % len(scored))

    per_trial = serial / args.trials
    seconds = timers.seconds
    engine = seconds["engine walk"] + seconds["engine accounting"]
    run_own = seconds["run"] - engine - seconds["objective"]
    optuna_share = serial - seconds["run"]
    print("serial fit:   %d trials in %6.2f s  %6.2f trials/s  (%.0f ms per trial)"
          % (args.trials, serial, args.trials / serial, 1000 * per_trial))
    print("parallel fit: %d trials in %6.2f s  %6.2f trials/s  with %d workers"
          % (args.trials, parallel, args.trials / parallel, args.jobs))
    print("parallel / serial trial rate: %.2fx (target >= 1.6x on two cores)" % (serial / parallel))
    print("share of a serial trial:")
    for label, value in [
        ("engine walk", seconds["engine walk"]),
        ("engine accounting", seconds["engine accounting"]),
        ("objective", seconds["objective"]),
        ("run's own steps (split, trade tables)", run_own),
        ("optuna (sampling, storage)", optuna_share),
    ]:
        print("  %-40s %5.1f %%  (%.1f ms per trial)" % (label, 100 * value / serial, 1000 * value / args.trials))
    print("engine + objective: %.1f %% of a trial (target < 30 %%)" % (100 * (engine + seconds["objective"]) / serial))


if __name__ == "__main__":
    main()
