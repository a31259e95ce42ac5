"""The package's start: the import of the factor's module in a fresh
interpreter, and a fresh process's first parallel fit against its first
serial one; each against a baseline (an earlier commit of the package)
measured in the same run.

Run on demand: python bench/bench_imports.py [--baseline bccdfce] [--rounds 5]
[--trials 40] [--jobs 2] [--later-fits 3]

Every measurement runs in a fresh process of its own, with the package of this
tree or of the baseline commit (exported to a temporary directory and given
this tree's compiled engine, so only the Python side differs), in a temporary
working directory (the study files go there); nothing reaches the network.
The rounds alternate the order of the versions.

- import: ``import tarnwick.factors.technical.solvane`` against a fresh
  interpreter importing numpy, pandas, optuna and tarnwick._engine, one
  after the other in each round; the median of each round's ratio. Goal: at
  most 1.5x.
- first fit: a fresh process builds the factor on the example's generated
  bars (4 securities, 10 years of daily bars, 2 cointegrated pairs), then
  fits it once, ``--trials`` trials with ``--jobs`` worker processes, against
  a fresh process's first serial fit of as many trials; the median of each
  round's ratio. Goal: at most 1.3x.
- later fits: the same processes then fit ``--later-fits`` times more (the
  workers kept from fit to fit); this tree's median later fit against the
  baseline's. Goal: no slower.
- the example's order: a fresh process fits serially, then with ``--jobs``
  workers (its first parallel fit, whose workers start from nothing while
  the process has imported all it needs); the ratio of the two.
- the example's order after its imports: the same, in a process that first
  imports what examples/pairs_factor_example.py imports (the objectives'
  library and the study files come with them), so that its serial fit
  starts warm as the example's does and the first parallel fit is all that
  pays for a start. Goal: at most 1.3x.

Checked first: in every round the serial first fits of both versions draw and
score the same trials.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "bench"))

from bench_fit import _export_baseline, _load  # noqa: E402

FACTOR_IMPORT = "import tarnwick.factors.technical.solvane"
LIBRARIES_IMPORT = "import numpy, pandas, optuna, tarnwick._engine"
# What the example imports before its first fit.
EXAMPLE_IMPORTS = (
    "matplotlib.pyplot", "optuna", "tarnwick.factors.technical.solvane", "tarnwick.factors.technical.trade_report",
    "tarnwick.finML.kestrine", "tarnwick.finML.calverett", "tarnwick.synthetic", "tarnwick.utils.filters.pellmoor",
    "tarnwick.utils.inference.inference", "tarnwick.utils.results.brummage",
)
# The example's universe: 4 securities, 10 years of daily bars, 2 planted pairs.
BARS = dict(n_securities=4, n_bars=2520, n_cointegrated_pairs=2, seed=42, half_life_range=(2.0, 8.0))


# ---------------------------------------------------------------------------
# One measurement, in its own process (the package on sys.path is the version)


def measure_fits(trials, *jobs_of_each_fit, example_imports=False):
    """Seconds of each fit of this process, one per number of jobs in
    ``jobs_of_each_fit``, with the first fit's trials (parameters and scores).
    ``example_imports``: the example's imports come first."""
    import importlib
    import logging

    if example_imports:
        for module in EXAMPLE_IMPORTS:
            importlib.import_module(module)

    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame

    logging.getLogger(" ").setLevel(logging.WARNING)
    factor = Factor("bench", make_ohlcv_frame(**BARS), 1440, [], True)
    seconds = []
    try:
        for jobs in jobs_of_each_fit:
            started = time.perf_counter()
            factor.fit(n_trials_to_estimate_params=trials, n_jobs=jobs)
            seconds.append(time.perf_counter() - started)
    finally:
        # The module of the pool, by the commit measured.
        for name in ("tarnwick._study.worker_pool", "tarnwick._study.workers"):
            pool_module = sys.modules.get(name)
            if pool_module is not None:
                pool_module.POOL.shutdown()
    import optuna

    storage = "sqlite:///%s" % os.path.abspath(
        [name for name in os.listdir(".") if name.endswith(".db")][0])
    study = optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage=storage)
    first = sorted(study.trials, key=lambda trial: trial.number)[:trials]
    return {"seconds": seconds, "trials": [[trial.params, trial.value] for trial in first]}


# ---------------------------------------------------------------------------
# The run


def _environment(package_root):
    environment = dict(os.environ, PYTHONPATH=package_root, MPLBACKEND="Agg")
    environment.pop("TARNWICK_NUM_THREADS", None)
    return environment


def import_seconds(package_root, code):
    """Wall seconds of a fresh interpreter that runs ``code`` and exits."""
    with tempfile.TemporaryDirectory() as work:
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], cwd=work, env=_environment(package_root), check=True)
        return time.perf_counter() - started


def fits_in_fresh_process(package_root, trials, jobs_of_each_fit, example_imports=False):
    flags = ["--example-imports"] if example_imports else []
    with tempfile.TemporaryDirectory() as work:
        finished = subprocess.run(
            [sys.executable, os.path.abspath(__file__), *flags, "--measure", str(trials),
             *map(str, jobs_of_each_fit)],
            cwd=work, env=_environment(package_root), capture_output=True, text=True, timeout=1800,
        )
    if finished.returncode != 0:
        raise RuntimeError(finished.stderr[-4000:])
    return json.loads(finished.stdout.strip().splitlines()[-1])


def _median(values):
    return statistics.median(list(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="bccdfce")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--later-fits", type=int, default=3)
    parser.add_argument("--measure", nargs="+", type=int, metavar="TRIALS JOBS")
    parser.add_argument("--example-imports", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure_fits(*args.measure, example_imports=args.example_imports)))
        return

    # The fits of each kind of process, by their numbers of jobs.
    kinds = {
        "serial": [1] * (1 + args.later_fits),
        "parallel": [args.jobs] * (1 + args.later_fits),
        "example": [1, args.jobs],  # the example's order: a serial fit, then a parallel one
        "example after its imports": [1, args.jobs],
    }
    print("start: " + _load())
    imports = {}  # (version, code) -> seconds, one per round
    fits = {}  # (version, kind) -> seconds of its fits, one list per round
    with tempfile.TemporaryDirectory() as baseline_root:
        versions = {"baseline": _export_baseline(args.baseline, baseline_root), "this tree": HERE}
        for round_ in range(args.rounds):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for name in order:
                for code in (LIBRARIES_IMPORT, FACTOR_IMPORT):
                    imports.setdefault((name, code), []).append(import_seconds(versions[name], code))
            drawn = []
            for name in order:
                for kind, jobs_of_each_fit in kinds.items():
                    measured = fits_in_fresh_process(
                        versions[name], args.trials, jobs_of_each_fit, example_imports=kind.endswith("imports"))
                    fits.setdefault((name, kind), []).append(measured["seconds"])
                    if kind == "serial":
                        drawn.append(measured["trials"])
            assert drawn[0] == drawn[1], "the serial fits of the two versions differ"
            print("round %d of %d done: %s" % (round_ + 1, args.rounds, _load()), flush=True)
    print("equal: in every round both versions' serial first fits drew and scored the same %d trials"
          % args.trials)
    print("(seconds: medians of %d rounds; ratios: medians of each round's ratio)" % args.rounds)

    print("\nimport in a fresh interpreter")
    print("%-10s %26s %22s %8s" % ("version", "numpy+pandas+optuna+engine", "the factor's module", "ratio"))
    for name in versions:
        libraries, factor = imports[name, LIBRARIES_IMPORT], imports[name, FACTOR_IMPORT]
        print("%-10s %26.2f %22.2f %7.2fx" % (
            name, _median(libraries), _median(factor), _median(f / b for f, b in zip(factor, libraries))))

    jobs = "%d-job" % args.jobs
    print("\na fresh process's first fit of %d trials, serial and %s, each in its own process" % (args.trials, jobs))
    print("%-10s %14s %14s %8s" % ("version", "serial", jobs, "ratio"))
    for name in versions:
        serial = [row[0] for row in fits[name, "serial"]]
        parallel = [row[0] for row in fits[name, "parallel"]]
        print("%-10s %14.2f %14.2f %7.2fx" % (
            name, _median(serial), _median(parallel), _median(p / s for p, s in zip(parallel, serial))))

    if args.later_fits:
        print("\nlater fits of the same processes (median of each process's %d)" % args.later_fits)
        print("%-10s %14s %14s" % ("version", "serial", jobs))
        later = {key: [_median(row[1:]) for row in rows] for key, rows in fits.items()
                 if not key[1].startswith("example")}
        for name in versions:
            print("%-10s %14.2f %14.2f" % (name, _median(later[name, "serial"]), _median(later[name, "parallel"])))
        for kind, label in (("serial", "serial"), ("parallel", jobs)):
            print("later %s fits, this tree / baseline: %.2fx" % (label, _median(
                t / b for t, b in zip(later["this tree", kind], later["baseline", kind]))))

    for kind, after in (("example", ""), ("example after its imports", ", after the example's imports")):
        print("\nthe example's order%s: a serial fit, then the process's first %s fit" % (after, jobs))
        print("%-10s %14s %14s %8s" % ("version", "serial", jobs, "ratio"))
        for name in versions:
            rows = fits[name, kind]
            print("%-10s %14.2f %14.2f %7.2fx" % (
                name, _median(row[0] for row in rows), _median(row[1] for row in rows),
                _median(row[1] / row[0] for row in rows)))
    print("end: " + _load())


if __name__ == "__main__":
    main()
