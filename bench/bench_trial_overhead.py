"""The fixed cost of a factor trial: the time a trial spends outside the engine
calls (results object, frames, checks, the trade-store split), this tree against
a baseline commit measured in the same run.

Run on demand: python bench/bench_trial_overhead.py [--baseline cdb0abc] [--rounds 5] [--trials 60]

A trial here is the factor's own run with drawn parameters and the cheapest
objective (``latest_cumprod_returns``) at 6 securities x 600 daily bars, the
trials of one sequence on one factor object as a serial fit runs them (its
trade store grows from trial to trial). The time inside the engine is taken by
wrapping every function of ``tarnwick._engine`` and every method of its
classes; the rest of the run is the fixed cost. Storage and sampling are left
out (bench/bench_fit.py measures them).

Each measurement runs in a fresh process with the package of this tree or of
the baseline commit (exported to a temporary directory and given this tree's
compiled engine, so only the Python side differs). Checked first: both
versions score every trial of the sequence the same, and leave the same
trade tables on the factor.

Goal: at most 1.5 ms a trial outside the engine calls.
"""

import argparse
import json
import logging
import os
import statistics
import tempfile
import time

# The baseline is exported as bench_fit.py exports it (this directory is on sys.path).
from bench_fit import _export_baseline, measure_in_fresh_process

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = "__run_pairs_trading_serial_cointegration_factor"
DRAW = "__get_trial_params_for_pairs_trading_serial_cointegration_factor"
OBJECTIVE = "latest_cumprod_returns"


# ---------------------------------------------------------------------------
# One measurement, in its own process (the package on sys.path is the version)


class _GivenTrial:
    """A trial whose parameters are already drawn (what the run reads of it)."""

    def __init__(self, number, params):
        self._trial_id = number + 1
        self.number = number
        self._params = params

    def suggest_int(self, name, low, high, log=False):
        return self._params[name]

    suggest_float = suggest_int


class _EngineSeconds:
    """Adds up the seconds spent inside engine calls (outermost calls only:
    the engine may call back into Python, which may call the engine)."""

    def __init__(self):
        self.seconds = 0.0
        self._depth = 0

    def _timed(self, original):
        def timed(*args, **kwargs):
            self._depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                if self._depth == 1:
                    self.seconds += time.perf_counter() - start
                self._depth -= 1

        return timed

    def wrap_engine(self):
        from tarnwick import _engine

        for name in dir(_engine):
            if name.startswith("_"):
                continue
            member = getattr(_engine, name)
            if isinstance(member, type):
                for method in dir(member):
                    attribute = getattr(member, method)
                    if not method.startswith("_") and callable(attribute):
                        setattr(member, method, self._timed(attribute))
            elif callable(member):
                setattr(_engine, name, self._timed(member))


def _factor():
    import numpy as np
    import pandas as pd

    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame
    from tarnwick.utils.results import brummage

    brummage.download_benchmark_close = lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64
    )
    frame = make_ohlcv_frame(n_securities=6, n_bars=600, n_cointegrated_pairs=2, seed=3)
    return Factor("overhead", frame, 1440, [], True, objective=OBJECTIVE)


def _drawn_params(factor, trials):
    import optuna

    optuna.logging.set_verbosity(optuna.logging.WARNING)
    study = optuna.create_study(sampler=optuna.samplers.RandomSampler(seed=11))
    return [getattr(factor, DRAW)(study.ask()) for _ in range(trials)]


def _tables_digest(factor):
    """What the last trial left of the trade tables, comparable across versions."""
    digest = []
    for table in (factor._finml_train_trades_store_df, factor._finml_test_trades_store_df):
        digest.append(None if table is None else [list(map(str, table.columns)), len(table),
                                                  table.to_json(date_unit="ns", double_precision=15)])
    return digest


def measure(trials, repeats):
    factor = _factor()
    params = _drawn_params(factor, trials)
    engine = _EngineSeconds()
    engine.wrap_engine()
    run = getattr(factor, RUN)
    total, inside, scores = [], [], None
    for repeat in range(repeats + 1):  # the first sequence warms up
        factor.initialize_finML_data_structures(None, None)  # a fresh fit's empty trade store
        engine.seconds = 0.0
        start = time.perf_counter()
        values = [run(_GivenTrial(number, drawn)) for number, drawn in enumerate(params)]
        elapsed = time.perf_counter() - start
        scores = scores or values
        assert values == scores, "a repeat scored differently"
        if repeat:
            total.append(elapsed / trials)
            inside.append(engine.seconds / trials)
    return {"total": total, "inside": inside, "scores": scores, "tables": _tables_digest(factor)}


# ---------------------------------------------------------------------------
# The run: every measurement in a fresh process, baseline and this tree in turn


def _in_process(package_root, trials, repeats):
    return measure_in_fresh_process(__file__, package_root, (trials, repeats))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", default="cdb0abc")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trials", type=int, default=60)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--measure", nargs=2, type=int)
    args = parser.parse_args()
    if args.measure:
        logging.getLogger(" ").setLevel(logging.ERROR)
        print(json.dumps(measure(*args.measure)))
        return

    with tempfile.TemporaryDirectory() as baseline_root:
        _export_baseline(args.baseline, baseline_root)
        versions = {"baseline " + args.baseline: baseline_root, "this tree": HERE}
        rows = {name: [] for name in versions}
        for _ in range(args.rounds):
            for name, root in versions.items():
                rows[name].append(_in_process(root, args.trials, args.repeats))
            first, second = (row[-1] for row in rows.values())
            assert first["scores"] == second["scores"], "the versions score the trials differently"
            assert first["tables"] == second["tables"], "the versions leave different trade tables"
    print("equal: both versions score the %d trials the same and leave the same trade tables" % args.trials)

    print("\n6 x 600 daily bars, %s, %d trials a sequence on one factor; medians of %d processes x %d "
          "sequences (this machine is shared: expect noise)" % (OBJECTIVE, args.trials, args.rounds, args.repeats))
    outside = {}
    for name, row in rows.items():
        total = statistics.median(t for r in row for t in r["total"])
        inside = statistics.median(t for r in row for t in r["inside"])
        outside[name] = statistics.median(t - i for r in row for t, i in zip(r["total"], r["inside"]))
        print("%s: %.2f ms a trial, %.2f ms inside the engine, %.2f ms outside (goal <= 1.5 ms)"
              % (name, 1000 * total, 1000 * inside, 1000 * outside[name]))
    base, this = outside.values()
    print("outside the engine: this tree takes %.2fx the baseline's time (%.1fx less)" % (this / base, base / this))


if __name__ == "__main__":
    main()
