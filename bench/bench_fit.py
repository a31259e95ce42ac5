"""The factor's fit: what the study storage and sampling cost a serial trial,
and how well a parallel fit keeps its worker processes busy; then the trials
per second of the factor's and the entry classifier's fits, serial and
parallel, side by side; each against a baseline (an earlier commit of the
package) measured in the same run.

Run on demand: python bench/bench_fit.py [--baseline cdb0abc] [--repeats 3]
[--skip-factor] [--skip-classifier] [--classifier-trials 4] [--classifier-jobs 4]

Each measurement runs in a fresh process of its own, with the package of this
tree or of the baseline commit (exported to a temporary directory and given
this tree's compiled engine, so only the Python side differs), in a temporary
working directory (the study files go there); nothing reaches the network.

Checked first: a serial fit of the same study draws the same parameters and
scores them the same in both versions, and trials scored in worker processes
equal the same parameters run in the fitting process. For the classifier
(whose random pipelines score differently from run to run), two deterministic
pipelines queued in a study score the same serially and in workers, in both
versions, and every timed fit draws the same parameter sets.

Goals: storage plus sampling below 15 % of a serial trial at 6 x 600 daily
bars; at 12 x 1,500 daily bars with 8 jobs the workers busy at least 90 % of
the fit's wall time and the trial rate at least 6x the serial rate (serial
with the engine on one thread); the classifier's 4 trials on the set of
bench_entry_classifier.py (500 trades x 126 features, the default search
bounds) at 4 jobs at least 2.5x the serial rate. The classifier's trials take
14-44 s each, so its fits run once per version whatever --repeats says.

--part threads: serial trials/s at 6 x 600 and 12 x 1,500 daily and 30 x
6,100 hourly bars, this tree on one thread (TARNWICK_NUM_THREADS=1) and on
every usable core, against the baseline with its own engine, built from the
baseline's sources (the previous main as a whole); the three draw and score
the same trials, checked before any figure is printed. Goal: at least 3x the
baseline's serial trials/s at 12 x 1,500 and 30 x 6,100 on 8 cores.

--part jobs: the factor's trials/s serially (the engine on every usable core)
and at 2, 4 and 8 jobs (the workers sharing the usable cores), at 6 x 600 and
12 x 1,500 daily and 30 x 6,100 hourly bars, this tree against the baseline,
paired: each round measures every case in both versions one after the other,
the order alternating from round to round, and the figures are medians over
the rounds (of the rates, and of each round's ratios). The baseline runs on
this tree's engine unless --baseline-engine own, so by default only the way
the trials run differs. The comparison with the previous main, as docs/benchmarks.md
quotes it:

    python bench/bench_fit.py --part jobs --baseline 9c2a9d2 --repeats 5

(about 6 minutes a round on 8 cores; --repeats, --jobs-scales, --jobs-list
and --jobs-trials make a shorter run, e.g. --repeats 2 --jobs-scales 30x6100h
--jobs-list 8 --jobs-trials 16 16 24 for a check that it runs). Goals: no number of jobs slower than this tree's serial
fit at any scale; at 30 x 6,100 hourly on 8 cores, 4 jobs at least 1.0x and
8 jobs at least 1.1x the serial rate.
"""

import argparse
import glob
import json
import logging
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(HERE, "bench")
# securities, bars, cointegrated pairs, minutes a bar
SCALES = {"6x600": (6, 600, 2, 1440), "12x1500": (12, 1500, 4, 1440), "30x6100h": (30, 6100, 15, 60)}
RUN = "__run_pairs_trading_serial_cointegration_factor"
DRAW = "__get_trial_params_for_pairs_trading_serial_cointegration_factor"
STUDY = "PairsTradingSerialCointegrationFactor"


# ---------------------------------------------------------------------------
# One measurement, in its own process (the package on sys.path is the version)


def _factor(universe, scale):
    import numpy as np
    import pandas as pd

    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame
    from tarnwick.utils.results import brummage

    brummage.download_benchmark_close = lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64
    )
    n_securities, n_bars, n_pairs, minutes = SCALES[scale]
    frame = make_ohlcv_frame(n_securities=n_securities, n_bars=n_bars, n_cointegrated_pairs=n_pairs, seed=3,
                             resolution_in_mins=minutes)
    # Hourly bars every day: 252 trading days of 24 bars fit in 6,100 bars.
    return Factor(universe, frame, minutes, [], minutes == 1440)


def _trials_of(universe, minutes=1440):
    import optuna

    storage = optuna.storages.RDBStorage("sqlite:///%s_%d_%s_0.9_%s.db" % (
        universe, minutes, "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns", STUDY))
    try:
        trials = optuna.load_study(study_name=STUDY, storage=storage).trials
    finally:
        storage.engine.dispose()
    return trials


class _Seconds:
    """Adds up the seconds spent in class-level methods, and in the draw of
    parameters made inside a run (the baseline's run draws them itself)."""

    def __init__(self):
        self.total = {"run": 0.0, "draw in run": 0.0, "loop": 0.0}
        self._in_run = False

    def wrap(self, owner, name, label):
        original = owner.__dict__[name]

        def timed(*args, **kwargs):
            start = time.perf_counter()
            entering_run = label == "run"
            if entering_run:
                self._in_run = True
            try:
                return original(*args, **kwargs)
            finally:
                spent = time.perf_counter() - start
                if entering_run:
                    self._in_run = False
                if label == "draw":
                    if self._in_run:
                        self.total["draw in run"] += spent
                else:
                    self.total[label] += spent

        setattr(owner, name, timed)


def measure_serial(scale, trials):
    """A serial fit on a new study: seconds of the fit, of its trial loop, and
    of the simulation itself (the run without drawing parameters)."""
    import optuna

    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor

    factor = _factor("serial", scale)
    seconds = _Seconds()
    seconds.wrap(Factor, RUN, "run")
    seconds.wrap(Factor, DRAW, "draw")
    try:
        from tarnwick._study import runner as loop_module  # this tree
    except ImportError:
        try:
            from tarnwick.factors.technical import _study_trials as loop_module  # before the shared study layer
        except ImportError:
            loop_module = None
    if loop_module is not None:
        original_loop = loop_module.run_trials_here

        def timed_loop(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original_loop(*args, **kwargs)
            finally:
                seconds.total["loop"] += time.perf_counter() - start

        loop_module.run_trials_here = timed_loop
    else:  # older versions run their trials through optuna's loop
        seconds.wrap(optuna.study.Study, "optimize", "loop")
    start = time.perf_counter()
    factor.fit(trials, 1)
    fit_seconds = time.perf_counter() - start
    done = _trials_of("serial", SCALES[scale][3])
    return {
        "fit": fit_seconds,
        "loop": seconds.total["loop"],
        "simulation": seconds.total["run"] - seconds.total["draw in run"],
        "trials": [[t.number, t.params, t.value] for t in sorted(done, key=lambda t: t.number)],
    }


def measure_parallel(scale, trials, jobs):
    """A parallel fit on a new study, after a small fit that starts the workers."""
    warm = _factor("warm", scale)
    warm.fit(jobs, jobs)
    factor = _factor("parallel", scale)
    start = time.perf_counter()
    factor.fit(trials, jobs)
    fit_seconds = time.perf_counter() - start
    result = {"fit": fit_seconds, "busy": None}
    try:
        # The module of the record, by the commit measured.
        try:
            from tarnwick._study import trial_dispatch as _fit_workers
        except ImportError:
            try:
                from tarnwick._study import workers as _fit_workers
            except ImportError:
                from tarnwick.factors.technical import _fit_workers

        record = _fit_workers.LAST_FIT
        result["busy"] = record.busy_share
        result["lost"] = record.lost_trials
        result["worker_trial"] = record.trial_seconds / record.trials
    except ImportError:
        pass
    run = getattr(factor, RUN)
    done = [t for t in _trials_of("parallel", SCALES[scale][3]) if t.value is not None][:8]
    result["worker_scores_equal"] = all(
        run(None, False, t.params, False).get_objective_score(objective=factor._objective) == t.value for t in done
    )
    return result


def _classifier_fit(storage_name, n_trials, n_jobs, enqueue=()):
    """Seconds of the classifier's trials (its fit less the final fit) and
    [params, value] of each trial by number."""
    sys.path.insert(0, BENCH_DIR)
    import optuna

    import bench_entry_classifier as entry
    from tarnwick.finML.kestrine import OptimalEntryClassifier

    if not os.path.isdir("../finML/saved_models"):
        os.makedirs("../finML/saved_models")
    url = "sqlite:///%s_OptimalEntryClassifier.db" % storage_name
    if enqueue:
        study = optuna.create_study(study_name=entry.STUDY, storage=url, direction="maximize")
        for params in enqueue:
            study.enqueue_trial(params)
    seconds = _Seconds()
    seconds.total["final"] = 0.0
    seconds.wrap(OptimalEntryClassifier, "__fit_optimal_params_and_pickle_finML", "final")
    elapsed, trials = entry.run_trials(entry.training_set(), storage_name, n_trials, n_jobs)
    return {
        "trials seconds": elapsed - seconds.total["final"],
        "trials": [[t.params, t.value] for t in trials],
        # From asked to told: in a worker, its start and the job's arrival too.
        "each": sorted(round(t.duration.total_seconds(), 1) for t in trials),
    }


def measure_classifier(n_trials, jobs):
    """Deterministic pipelines scored serially and in workers, then the timed
    serial and parallel fits of ``n_trials`` trials on new studies."""
    checked = _classifier_fit("check_serial", 2, 1, _checked_pipelines())
    in_workers = _classifier_fit("check_parallel", 2, 2, _checked_pipelines())
    return {
        "checked serial": [value for _, value in checked["trials"]],
        "checked in workers": sorted(value for _, value in in_workers["trials"]),
        "serial": _classifier_fit("serial", n_trials, 1),
        "parallel": _classifier_fit("parallel", n_trials, jobs),
    }


def _checked_pipelines():
    sys.path.insert(0, BENCH_DIR)
    import bench_entry_classifier as entry

    return entry.CHECKED_PIPELINES


# ---------------------------------------------------------------------------
# The run: every measurement in a fresh process, baseline and this tree in turn


def _export_baseline(commit, directory, own_engine=False):
    """The baseline's package in directory, with this tree's engine, or with
    the baseline's own engine built from its sources (own_engine)."""
    paths = ["tarnwick", "cpp", "CMakeLists.txt", "scripts"] if own_engine else ["tarnwick"]
    archive = subprocess.run(["git", "-C", HERE, "archive", commit, *paths], check=True, capture_output=True)
    subprocess.run(["tar", "-x", "-C", directory], input=archive.stdout, check=True)
    _drop_editable_finder(directory)
    if own_engine:
        env = dict(os.environ, PYTHON=sys.executable, PATH=os.path.dirname(sys.executable) + os.pathsep
                   + os.environ.get("PATH", ""))
        subprocess.run(["bash", os.path.join(directory, "scripts", "dev-build.sh")], check=True, env=env,
                       capture_output=True)
        return directory
    # An editable install keeps the engine beside its own copy of the package, not in the tree.
    engines = glob.glob(os.path.join(HERE, "tarnwick", "_engine*.so")) or [_installed_engine()]
    for engine in engines:
        shutil.copy(engine, os.path.join(directory, "tarnwick"))
    return directory


def _installed_engine():
    import importlib.util

    return importlib.util.find_spec("tarnwick._engine").origin


# The editable install puts a finder first in sys.meta_path that maps
# "tarnwick" to this tree whatever PYTHONPATH says, so a process meant to run
# the baseline imported this tree. Python imports sitecustomize from
# PYTHONPATH after the .pth files that install the finder, before any import
# of the package: the baseline's processes drop it there.
_SITECUSTOMIZE = """import sys
sys.meta_path[:] = [finder for finder in sys.meta_path
                    if not ("editable" in type(finder).__module__ and "tarnwick" in type(finder).__module__)]
"""


def _drop_editable_finder(directory):
    with open(os.path.join(directory, "sitecustomize.py"), "w") as file:
        file.write(_SITECUSTOMIZE)


def package_of_this_process():
    """The directory whose package this process imported (the version measured)."""
    import tarnwick

    return os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))


def check_package(result, package_root):
    """A measurement taken on another version than the one asked for is an error, never a figure."""
    imported = result.pop("package", None)
    if imported is not None and os.path.realpath(imported) != os.path.realpath(package_root):
        raise RuntimeError("the process meant to measure %s imported the package of %s" % (package_root, imported))
    return result


def measure_in_fresh_process(script, package_root, arguments, threads=None):
    """``script --measure arguments`` in a fresh process with the package at
    package_root, in a temporary working directory; its last printed line is
    the measurement (JSON). threads: its TARNWICK_NUM_THREADS (None: unset,
    every usable core)."""
    with tempfile.TemporaryDirectory() as top:
        # The classifier's model directory is ../finML/saved_models/.
        work = os.path.join(top, "work")
        os.mkdir(work)
        env = dict(os.environ, PYTHONPATH=package_root, MPLBACKEND="Agg")
        env.pop("TARNWICK_NUM_THREADS", None)
        if threads is not None:
            env["TARNWICK_NUM_THREADS"] = str(threads)
        finished = subprocess.run(
            [sys.executable, os.path.abspath(script), "--measure", *map(str, arguments)],
            cwd=work, env=env, capture_output=True, text=True, timeout=3600,
        )
    if finished.returncode != 0:
        raise RuntimeError(finished.stderr[-4000:])
    return check_package(json.loads(finished.stdout.strip().splitlines()[-1]), package_root)


def _in_process(package_root, *arguments, threads=None):
    return measure_in_fresh_process(__file__, package_root, arguments, threads=threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="cdb0abc")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--serial-trials", type=int, default=60)
    parser.add_argument("--parallel-trials", type=int, default=64)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--skip-factor", action="store_true")
    parser.add_argument("--skip-classifier", action="store_true")
    parser.add_argument("--classifier-trials", type=int, default=4)
    parser.add_argument("--classifier-jobs", type=int, default=4)
    parser.add_argument("--measure", nargs="+")
    parser.add_argument("--part", choices=["storage", "threads", "jobs", "all"], default="all",
                        help="all: storage and threads (jobs runs only when named)")
    parser.add_argument("--baseline-engine", choices=["this", "own"], default="this",
                        help="--part jobs: the baseline on this tree's engine, or on its own built from its sources")
    parser.add_argument("--jobs-scales", nargs="+", choices=list(SCALES), default=list(SCALES))
    parser.add_argument("--jobs-list", type=int, nargs="+", default=[2, 4, 8], metavar="JOBS")
    parser.add_argument("--jobs-trials", type=int, nargs=3, default=[96, 64, 64],
                        metavar=("T6x600", "T12x1500", "T30x6100h"), help="--part jobs: trials of each fit")
    parser.add_argument("--threads-trials", type=int, nargs=3, default=[60, 40, 12],
                        metavar=("T6x600", "T12x1500", "T30x6100h"))
    args = parser.parse_args()
    if args.measure:
        logging.getLogger(" ").setLevel(logging.WARNING)
        kind, *numbers = args.measure
        if kind == "classifier":
            result = measure_classifier(*map(int, numbers))
        else:
            scale, *numbers = numbers
            numbers = [int(n) for n in numbers]
            result = measure_serial(scale, *numbers) if kind == "serial" else measure_parallel(scale, *numbers)
        print(json.dumps(dict(result, package=package_of_this_process())))
        return
    if args.part == "jobs":
        serial_and_jobs(args)
        return
    if args.part in ("threads", "all"):
        serial_on_threads(args)
    if args.part in ("storage", "all"):
        storage_and_workers(args)


def serial_on_threads(args):
    """Serial trials/s: the baseline (its own engine), this tree on one thread and on every usable core."""
    from tarnwick._common.threads import usable_cores

    cores = usable_cores()
    scales = dict(zip(["6x600", "12x1500", "30x6100h"], args.threads_trials))
    with tempfile.TemporaryDirectory() as baseline_root:
        _export_baseline(args.baseline, baseline_root, own_engine=True)
        runs = {"baseline %s" % args.baseline: (baseline_root, None), "1 thread": (HERE, 1),
                "%d threads" % cores: (HERE, None)}
        results = {scale: {name: [] for name in runs} for scale in scales}
        for _ in range(args.repeats):
            for scale, trials in scales.items():
                for name, (root, threads) in runs.items():
                    results[scale][name].append(_in_process(root, "serial", scale, trials, threads=threads))
    for scale, by_run in results.items():
        drawn = [r["trials"] for rows in by_run.values() for r in rows]
        assert all(t == drawn[0] for t in drawn), "the serial fits at %s differ" % scale
    print("equal: at every scale the baseline and this tree on 1 and %d threads draw and score the same trials"
          % cores)
    print("\nserial fits, medians of %d runs (this machine is shared: expect noise)" % args.repeats)
    print("%-10s %6s  %-16s %10s %10s %8s" % ("scale", "trials", "run", "trials/s", "ms/trial", "ratio"))
    for scale, trials in scales.items():
        base_rate = None
        for name, rows in results[scale].items():
            rate = statistics.median(trials / r["fit"] for r in rows)
            per_trial = statistics.median(1000 * r["loop"] / trials for r in rows)
            base_rate = base_rate or rate
            print("%-10s %6d  %-16s %10.2f %10.1f %7.2fx" % (scale, trials, name, rate, per_trial, rate / base_rate))
    print("(trials/s over the whole fit, its fixed cost included; ms/trial inside the trial loop)")


def _load():
    return "load average %s (%d cores usable)" % (
        ", ".join("%.2f" % figure for figure in os.getloadavg()), len(os.sched_getaffinity(0)))


def serial_and_jobs(args):
    """The factor's trials/s serially and at each number of jobs, this tree
    against the baseline, paired and interleaved round by round."""
    trials_of = dict(zip(SCALES, args.jobs_trials))
    modes = [1] + args.jobs_list
    print("start: " + _load())
    with tempfile.TemporaryDirectory() as baseline_root:
        _export_baseline(args.baseline, baseline_root, own_engine=args.baseline_engine == "own")
        versions = {"baseline": baseline_root, "this tree": HERE}
        fits = {(scale, mode, name): [] for scale in args.jobs_scales for mode in modes for name in versions}
        for round_ in range(args.repeats):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for scale in args.jobs_scales:
                trials = trials_of[scale]
                for mode in modes:
                    for name in order:
                        if mode == 1:
                            result = _in_process(versions[name], "serial", scale, trials)
                        else:
                            result = _in_process(versions[name], "parallel", scale, trials, mode)
                            assert result["worker_scores_equal"], "a worker scored a trial differently"
                        fits[scale, mode, name].append(result)
                    if mode == 1 and round_ == 0:
                        drawn = [fits[scale, 1, name][0]["trials"] for name in versions]
                        assert drawn[0] == drawn[1], "the serial fits at %s differ" % scale
            print("round %d of %d done: %s" % (round_ + 1, args.repeats, _load()), flush=True)
    print("equal: at every scale both versions' serial fits draw and score the same trials, and trials "
          "scored in worker processes match in-process runs of the same parameters")
    engine = "its own engine" if args.baseline_engine == "own" else "this tree's engine"
    print("\nthe factor's fits: trials/s over the whole fit (its fixed cost included), medians of %d paired "
          "rounds; baseline %s on %s (a shared machine: expect noise)" % (args.repeats, args.baseline, engine))
    print("%-9s %6s %5s  %9s %9s  %8s  %9s %9s  %6s" % (
        "scale", "trials", "jobs", "baseline", "this", "this/base", "base/ser", "this/ser", "busy"))
    for scale in args.jobs_scales:
        trials = trials_of[scale]
        rate = {key: [trials / r["fit"] for r in rows] for key, rows in fits.items() if key[0] == scale}
        for mode in modes:
            base, this = rate[scale, mode, "baseline"], rate[scale, mode, "this tree"]
            paired = statistics.median(t / b for t, b in zip(this, base))
            base_serial = statistics.median(b / s for b, s in zip(base, rate[scale, 1, "baseline"]))
            this_serial = statistics.median(t / s for t, s in zip(this, rate[scale, 1, "this tree"]))
            busy = [r["busy"] for r in fits[scale, mode, "this tree"] if r.get("busy") is not None]
            print("%-9s %6d %5s  %9.2f %9.2f  %7.2fx  %8.2fx %8.2fx  %6s" % (
                scale, trials, mode if mode > 1 else "ser", statistics.median(base), statistics.median(this),
                paired, base_serial, this_serial, "%.0f %%" % (100 * statistics.median(busy)) if busy else ""))
    print("(ratios: medians of each round's ratio; busy: this tree's workers' share of the fit's wall time)")
    print("end: " + _load())


def storage_and_workers(args):
    """Both fits' serial and parallel trial rates, side by side."""
    rates = {}
    if not args.skip_factor:
        rates["factor"] = factor_bench(args)
    if not args.skip_classifier:
        rates["classifier"] = classifier_bench(args)
    print("\ntrials per second, serial and parallel, side by side (one shared machine: expect noise)")
    print("  %-40s %-22s %10s %10s %8s" % ("fit", "version", "serial", "parallel", "ratio"))
    for fit, (label, by_version) in rates.items():
        for name, (serial_rate, parallel_rate) in by_version.items():
            print("  %-40s %-22s %10.3f %10.3f %7.2fx" % (label, name, serial_rate, parallel_rate,
                                                         parallel_rate / serial_rate))


def classifier_bench(args):
    """The classifier's serial and parallel trial rates in both versions, after
    the equality checks."""
    versions = {"baseline " + args.baseline: None, "this tree": HERE}
    with tempfile.TemporaryDirectory() as baseline_root:
        versions["baseline " + args.baseline] = _export_baseline(args.baseline, baseline_root)
        results = {name: _in_process(root, "classifier", args.classifier_trials, args.classifier_jobs)
                   for name, root in versions.items()}
    checked = [r["checked serial"] for r in results.values()]
    assert all(values == checked[0] for values in checked), "the versions score a pipeline differently"
    assert all(r["checked in workers"] == sorted(r["checked serial"]) for r in results.values()), \
        "a worker scored a pipeline differently"
    print("equal: two deterministic pipelines score %s serially and in workers, in both versions" % checked[0])
    draws = {repr(sorted(repr(sorted(params.items())) for params, _ in r[mode]["trials"]))
             for r in results.values() for mode in ("serial", "parallel")}
    assert len(draws) == 1, "the classifier's fits drew different parameters"
    print("equal: every classifier fit drew the same %d parameter sets" % args.classifier_trials)
    for name, r in results.items():
        print("%s: classifier trials took %s s serially, %s s at %d jobs; the fits' trials %.1f s and %.1f s"
              % (name, r["serial"]["each"], r["parallel"]["each"], args.classifier_jobs,
                 r["serial"]["trials seconds"], r["parallel"]["trials seconds"]))
    label = "classifier 500 x 126, %d trials, %d jobs" % (args.classifier_trials, args.classifier_jobs)
    return label, {
        name: (args.classifier_trials / r["serial"]["trials seconds"],
               args.classifier_trials / r["parallel"]["trials seconds"])
        for name, r in results.items()
    }


def factor_bench(args):
    """The factor's storage cost, busy share and trial rates in both versions,
    after the equality checks; returns its serial and parallel rates."""
    with tempfile.TemporaryDirectory() as baseline_root:
        _export_baseline(args.baseline, baseline_root)
        versions = {"baseline " + args.baseline: baseline_root, "this tree": HERE}

        # Equality first: both versions draw and score the same serial fit.
        serial = {name: _in_process(root, "serial", "6x600", 40, threads=1) for name, root in versions.items()}
        first, second = serial.values()
        assert first["trials"] == second["trials"], "the serial fits differ"
        print("equal: a serial fit of 40 trials at 6 x 600 draws and scores the same in both versions")

        rows = {name: {"6x600 serial": [], "12x1500 serial": [], "12x1500 parallel": []} for name in versions}
        for _ in range(args.repeats):
            for name, root in versions.items():
                rows[name]["6x600 serial"].append(_in_process(root, "serial", "6x600", args.serial_trials, threads=1))
                rows[name]["12x1500 serial"].append(_in_process(root, "serial", "12x1500", args.parallel_trials, threads=1))
                parallel = _in_process(root, "parallel", "12x1500", args.parallel_trials, args.jobs)
                assert parallel["worker_scores_equal"], "a worker scored a trial differently"
                rows[name]["12x1500 parallel"].append(parallel)
        print("equal: trials scored in worker processes match in-process runs of the same parameters")

    print("\nmedians of %d runs (this machine is shared: expect noise)" % args.repeats)
    rates = {}
    for name, row in rows.items():
        small = row["6x600 serial"]
        share = statistics.median((r["loop"] - r["simulation"]) / r["loop"] for r in small)
        trial_ms = statistics.median(1000 * r["loop"] / args.serial_trials for r in small)
        overhead_ms = statistics.median(1000 * (r["loop"] - r["simulation"]) / args.serial_trials for r in small)
        fit_fixed = statistics.median(r["fit"] - r["loop"] for r in small)
        serial_rate = statistics.median(args.parallel_trials / r["fit"] for r in row["12x1500 serial"])
        simulation_s = statistics.median(r["simulation"] / args.parallel_trials for r in row["12x1500 serial"])
        parallel_rate = statistics.median(args.parallel_trials / r["fit"] for r in row["12x1500 parallel"])
        rates[name] = (serial_rate, parallel_rate)
        measured = [r["busy"] for r in row["12x1500 parallel"] if r["busy"] is not None]
        # Workers' busy share if each trial took its serial time (no shared-cache slowdown).
        estimated = statistics.median(
            args.parallel_trials * simulation_s / (args.jobs * r["fit"]) for r in row["12x1500 parallel"]
        )
        print("%s:" % name)
        print("  6 x 600 serial, %d trials: %.1f ms per trial, storage + sampling %.1f ms = %.1f %% "
              "(goal < 15 %%); fixed cost of a fit %.2f s" % (args.serial_trials, trial_ms, overhead_ms, 100 * share, fit_fixed))
        print("  12 x 1,500, %d trials: serial %.2f trials/s, %d jobs %.2f trials/s = %.2fx (goal >= 6x)"
              % (args.parallel_trials, serial_rate, args.jobs, parallel_rate, parallel_rate / serial_rate))
        print("  workers busy: %s measured, %.0f %% from serial trial times (goal >= 90 %%)"
              % ("%.0f %%" % (100 * statistics.median(measured)) if measured else "not", 100 * estimated))
        in_workers = [r["worker_trial"] for r in row["12x1500 parallel"] if "worker_trial" in r]
        if in_workers:
            # Eight busy processes share the caches (and this machine): a trial slows down.
            print("  a trial takes %.0f ms in a worker, %.0f ms serially (x%.2f)" % (
                1000 * statistics.median(in_workers), 1000 * simulation_s,
                statistics.median(in_workers) / simulation_s))
    return "factor 12 x 1,500, %d trials, %d jobs" % (args.parallel_trials, args.jobs), rates


if __name__ == "__main__":
    main()
