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
# The example's universe: 4 securities, 10 years of daily bars, 2 planted pairs.
BARS = dict(n_securities=4, n_bars=2520, n_cointegrated_pairs=2, seed=42, half_life_range=(2.0, 8.0))


# ---------------------------------------------------------------------------
# One measurement, in its own process (the package on sys.path is the version)


def measure_fits(trials, jobs, later_fits):
    """Seconds of this process's first fit and of its later ones, with the
    first fit's trials (parameters and scores)."""
    import logging

    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame

    logging.getLogger(" ").setLevel(logging.WARNING)
    factor = Factor("bench", make_ohlcv_frame(**BARS), 1440, [], True)
    seconds = []
    try:
        for _ in range(1 + later_fits):
            started = time.perf_counter()
            factor.fit(n_trials_to_estimate_params=trials, n_jobs=jobs)
            seconds.append(time.perf_counter() - started)
    finally:
        workers = sys.modules.get("tarnwick._study.workers")
        if workers is not None:
            workers.POOL.shutdown()
    import optuna

    storage = "sqlite:///%s" % os.path.abspath(
        [name for name in os.listdir(".") if name.endswith(".db")][0])
    study = optuna.load_study(study_name="PairsTradingSerialCointegrationFactor", storage=storage)
    first = sorted(study.trials, key=lambda trial: trial.number)[:trials]
    return {"first": seconds[0], "later": seconds[1:],
            "trials": [[trial.params, trial.value] for trial in first]}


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


def fits_in_fresh_process(package_root, trials, jobs, later_fits):
    with tempfile.TemporaryDirectory() as work:
        finished = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--measure", str(trials), str(jobs), str(later_fits)],
            cwd=work, env=_environment(package_root), capture_output=True, text=True, timeout=1800,
        )
    if finished.returncode != 0:
        raise RuntimeError(finished.stderr[-4000:])
    return json.loads(finished.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="bccdfce")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trials", type=int, default=40)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--later-fits", type=int, default=3)
    parser.add_argument("--measure", nargs=3, type=int, metavar=("TRIALS", "JOBS", "LATER_FITS"))
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure_fits(*args.measure)))
        return

    print("start: " + _load())
    imports = {}  # (version, code) -> seconds, one per round
    fits = {}  # (version, jobs) -> measurements, one per round
    with tempfile.TemporaryDirectory() as baseline_root:
        versions = {"baseline": _export_baseline(args.baseline, baseline_root), "this tree": HERE}
        for round_ in range(args.rounds):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for name in order:
                for code in (LIBRARIES_IMPORT, FACTOR_IMPORT):
                    imports.setdefault((name, code), []).append(import_seconds(versions[name], code))
            for name in order:
                for jobs in (1, args.jobs):
                    fits.setdefault((name, jobs), []).append(
                        fits_in_fresh_process(versions[name], args.trials, jobs, args.later_fits))
            drawn = [fits[name, 1][-1]["trials"] for name in versions]
            assert drawn[0] == drawn[1], "the serial fits of the two versions differ"
            print("round %d of %d done: %s" % (round_ + 1, args.rounds, _load()), flush=True)
    print("equal: in every round both versions' serial first fits drew and scored the same %d trials"
          % args.trials)

    print("\nimport in a fresh interpreter, seconds (medians of %d rounds; ratio: median of each round's)"
          % args.rounds)
    print("%-10s %22s %22s %8s" % ("version", "numpy+pandas+optuna+engine", "the factor's module", "ratio"))
    for name in versions:
        libraries, factor = imports[name, LIBRARIES_IMPORT], imports[name, FACTOR_IMPORT]
        print("%-10s %26.2f %22.2f %7.2fx" % (
            name, statistics.median(libraries), statistics.median(factor),
            statistics.median(f / b for f, b in zip(factor, libraries))))

    print("\nfits of %d trials in a fresh process, seconds (medians of %d rounds; ratios: median of each round's)"
          % (args.trials, args.rounds))
    print("%-10s %12s %12s %8s %14s %14s" % (
        "version", "first serial", "first %d-job" % args.jobs, "ratio", "later serial", "later %d-job" % args.jobs))
    later = {}
    for name in versions:
        serial, parallel = fits[name, 1], fits[name, args.jobs]
        later[name] = [statistics.median(row["later"]) if row["later"] else float("nan")
                       for row in serial], [statistics.median(row["later"]) if row["later"] else float("nan")
                                            for row in parallel]
        print("%-10s %12.2f %12.2f %7.2fx %14.2f %14.2f" % (
            name, statistics.median(row["first"] for row in serial),
            statistics.median(row["first"] for row in parallel),
            statistics.median(p["first"] / s["first"] for p, s in zip(parallel, serial)),
            statistics.median(later[name][0]), statistics.median(later[name][1])))
    if args.later_fits:
        for index, mode in enumerate(("serial", "%d-job" % args.jobs)):
            paired = statistics.median(t / b for t, b in zip(later["this tree"][index], later["baseline"][index]))
            print("later %s fits, this tree / baseline: %.2fx" % (mode, paired))
    print("end: " + _load())


if __name__ == "__main__":
    main()
