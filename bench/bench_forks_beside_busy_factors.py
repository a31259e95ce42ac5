"""How long a fork takes beside threads that use factors back to back: a
process whose threads each loop ``update(one new bar)`` then ``predict()``
on a factor of their own while two other threads fork again and again; this
tree against a baseline (an earlier commit of the package) measured in the
same run.

Run on demand: python bench/bench_forks_beside_busy_factors.py [--baseline 928e8cd]
[--rounds 2] [--threads 8] [--forks 20] [--kinds process os.fork] [--hang-cap 60]

A fork made while another thread is inside a call on a factor waits for that
call (the child must not inherit the factor half changed). Where the fork
waited for every factor's lock with no bound, the loops took each lock back
as soon as they let it go, and a fork beside them took seconds, or never
ended.

Each round runs one fresh process per version and kind of fork, the order of
the versions alternating from round to round; each process has the package
of this tree or of the baseline commit (exported to a temporary directory
and given this tree's compiled engine, so only the Python side differs; a
process that imported the other version is an error), works in a temporary
working directory (the factors' studies go there) and never reaches the
network (the benchmark's closes are an empty series, any connection beyond
loopback fails). The process builds ``--threads`` factors of ``--securities``
synthetic securities on ``--bars`` daily bars, each with a best trial in its
study (no fit), predicts once on each, starts one thread per factor looping
update + predict (``predict()`` with its defaults: every daily bar reruns the
backtest), measures the loops' bars per second for ``--quiet-seconds``, then
starts ``--forkers`` threads making ``--forks`` forks each, back to back:
"process", a multiprocessing Process of the "fork" start method whose
target returns at once (timed: its ``start()``; then joined), or "os.fork"
(timed: the parent's ``os.fork()``; the child calls ``os._exit(0)``, the
parent ``waitpid``). A fork still running after ``--hang-cap`` seconds is
counted as stalled, and the loops then pause between bars until it has
returned, so that the run goes on; its time counts as measured. Where the
paused loops do not let it through within another --hang-cap (two forks,
each holding a lock that the other waits for), the process gives up: the
forks not made are reported as unended.

It prints, for each version and kind, over all the forks of all rounds: the
median, 90th percentile and largest fork time, the forks stalled, and the
loops' bars per second before the forks and while they ran (medians of the
rounds). Goal for this tree, on an idle 8-CPU machine: a median fork of
about a second at most, and no fork stalled.
"""

import argparse
import json
import logging
import multiprocessing
import os
import pickle
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HERE, "bench"))
sys.path.append(os.path.join(HERE, "tests"))  # trading_params

from bench_fit import _export_baseline, _load, measure_in_fresh_process, package_of_this_process  # noqa: E402
from bench_live_step import _offline  # noqa: E402

SEED = 5
# Bars given to each loop; one that runs out starts again from its factor as first built.
NEW_BARS = 2000
# How often the main thread looks at the forks under way.
WATCH_SECONDS = 0.05


# ---------------------------------------------------------------------------
# One process (the package on sys.path is the version)


def _refused_in_child(write_end):
    """The child's word: how many factors it refuses (inherited mid-call, not waited for)."""
    from tarnwick._common import fork_safe_locks

    refused = getattr(fork_safe_locks, "_refused", None)
    os.write(write_end, b"-" if refused is None else str(len(refused)).encode())
    os._exit(0)


def fork_once(kind, hang_cap):
    """Seconds of one fork in the parent, and the factors its child refused
    (None where the version refuses none); the child ended (killed past the cap)."""
    read_end, write_end = os.pipe()
    if kind == "os.fork":
        started = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            _refused_in_child(write_end)
        seconds = time.perf_counter() - started
        os.close(write_end)
        _reap(pid, hang_cap)
    else:
        child = multiprocessing.get_context("fork").Process(target=_refused_in_child, args=(write_end,))
        started = time.perf_counter()
        child.start()
        seconds = time.perf_counter() - started
        os.close(write_end)
        child.join(hang_cap)
        if child.exitcode is None:
            child.kill()
            child.join()
    with os.fdopen(read_end, "rb") as answer:
        word = answer.read()
    return seconds, int(word) if word not in (b"", b"-") else None


def _reap(pid, hang_cap):
    deadline = time.monotonic() + hang_cap
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return
        time.sleep(0.001)


class Loop:
    """A thread looping update(one new bar) + predict() on a factor of its own."""

    def __init__(self, factor, new_bars, running):
        self.start_state = pickle.dumps(factor)
        self.factor, self.new_bars, self.running = factor, new_bars, running
        self.bars, self.error = 0, None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        given = 0
        try:
            while not self.stop.is_set():
                self.running.wait()  # paused while a stalled fork is let through
                if given == len(self.new_bars):
                    self.factor, given = pickle.loads(self.start_state), 0
                self.factor.update(self.new_bars[given])
                self.factor.predict()
                given += 1
                self.bars += 1
        except BaseException as error:  # noqa: BLE001 - reported by the process
            self.error = "%s: %s" % (type(error).__name__, error)


def _factors(threads, securities, bars):
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame
    from trading_params import add_best_trial

    frame = make_ohlcv_frame(n_securities=securities, n_bars=bars + NEW_BARS,
                             n_cointegrated_pairs=securities // 2, seed=SEED)
    utc = frame.index.tz_convert("UTC").tz_localize(None)
    new = [frame.iloc[row: row + 1].set_axis(utc[row: row + 1]) for row in range(bars, bars + NEW_BARS)]
    factors = []
    for number in range(threads):
        factor = Factor("busy%d" % number, frame.iloc[:bars], 1440, [], True)
        add_best_trial(factor)
        factor.predict()  # the first backtest, before any timing
        factors.append(factor)
    return factors, new


def measure(kind, threads, forkers, forks, hang_cap, securities, bars, quiet_seconds):
    """Each fork's seconds, the forks stalled, and the loops' bars per second
    before and while the forks ran."""
    _offline()
    logging.getLogger(" ").setLevel(logging.ERROR)
    factors, new = _factors(threads, securities, bars)
    running = threading.Event()
    running.set()
    loops = [Loop(factor, new, running) for factor in factors]
    for loop in loops:
        loop.thread.start()

    def bars_done():
        return sum(loop.bars for loop in loops)

    while bars_done() < threads:  # the loops under way
        time.sleep(WATCH_SECONDS)
    before, started = bars_done(), time.perf_counter()
    time.sleep(quiet_seconds)
    quiet_rate = (bars_done() - before) / (time.perf_counter() - started)

    under_way = [None] * forkers  # when each forking thread's fork began
    seconds = [[] for _ in range(forkers)]
    refused = []  # each child's refused factors
    together = threading.Barrier(forkers)

    def forking(number):
        together.wait()
        for _ in range(forks):
            under_way[number] = time.perf_counter()
            took, child_refused = fork_once(kind, hang_cap)
            seconds[number].append(took)
            refused.append(child_refused)
            under_way[number] = None

    forkers_ = [threading.Thread(target=forking, args=(n,), daemon=True) for n in range(forkers)]
    before, started = bars_done(), time.perf_counter()
    for thread in forkers_:
        thread.start()
    paused_seconds, paused_since, gave_up = 0.0, None, False
    while any(thread.is_alive() for thread in forkers_):
        now = time.perf_counter()
        stalled = [since for since in under_way if since is not None and now - since > hang_cap]
        if stalled and paused_since is None:
            running.clear()
            paused_since = now
        elif not stalled and paused_since is not None:
            running.set()
            paused_seconds += now - paused_since
            paused_since = None
        if paused_since is not None and now - paused_since > hang_cap:
            gave_up = True  # the loops paused, and the fork still waits
            break
        time.sleep(WATCH_SECONDS)
    forking_seconds = time.perf_counter() - started - paused_seconds
    bars_forking = bars_done() - before
    for loop in loops:
        loop.stop.set()
    running.set()
    deadline = time.monotonic() + hang_cap
    for loop in loops:  # those waiting for a lock that a stalled fork holds never end
        loop.thread.join(max(0.0, deadline - time.monotonic()))
    result = {
        "seconds": [s for made in seconds for s in made],
        "stalled": sum(s > hang_cap for made in seconds for s in made) + sum(s is not None for s in under_way),
        "unfinished": sum(forks - len(made) for made in seconds),
        "gave up": gave_up,
        "refused": None if None in refused else refused,
        "quiet rate": quiet_rate,
        "forking rate": bars_forking / forking_seconds if forking_seconds > 0 else None,
        "loop errors": [loop.error for loop in loops if loop.error],
        "package": package_of_this_process(),
    }
    print(json.dumps(result), flush=True)
    if gave_up:
        os._exit(0)  # a fork waits for good: its thread would keep the process


# ---------------------------------------------------------------------------
# The run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="928e8cd")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--threads", type=int, default=8, help="loops, each on a factor of its own")
    parser.add_argument("--forkers", type=int, default=2, help="threads that fork")
    parser.add_argument("--forks", type=int, default=20, help="forks made by each forking thread")
    parser.add_argument("--kinds", nargs="+", choices=["process", "os.fork"], default=["process", "os.fork"])
    parser.add_argument("--hang-cap", type=float, default=60.0)
    parser.add_argument("--securities", type=int, default=4)
    parser.add_argument("--bars", type=int, default=300)
    parser.add_argument("--quiet-seconds", type=float, default=5.0)
    parser.add_argument("--measure", nargs=8, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        kind, *numbers = args.measure
        threads, forkers, forks = map(int, numbers[:3])
        measure(kind, threads, forkers, forks, float(numbers[3]), int(numbers[4]), int(numbers[5]),
                float(numbers[6]))
        return

    print("start: " + _load(), flush=True)
    measured = {}  # (version, kind) -> one result per round
    with tempfile.TemporaryDirectory() as baseline_root:
        versions = {"baseline": _export_baseline(args.baseline, baseline_root), "this tree": HERE}
        for round_ in range(args.rounds):
            order = list(versions) if round_ % 2 == 0 else list(reversed(versions))
            for kind in args.kinds:
                for name in order:
                    arguments = (kind, args.threads, args.forkers, args.forks, args.hang_cap, args.securities,
                                 args.bars, args.quiet_seconds)
                    result = measure_in_fresh_process(__file__, versions[name], arguments)
                    assert not result["loop errors"], result["loop errors"]
                    measured.setdefault((name, kind), []).append(result)
                    print("round %d, %s, %s: median fork %.2f s, %d stalled; %s" % (
                        round_ + 1, kind, name, statistics.median(result["seconds"] or [float("nan")]),
                        result["stalled"], _load()), flush=True)
    report(args, measured)
    print("end: " + _load())


def report(args, measured):
    print("\n%d loops of update(one bar) + predict() on %d x %d daily bars, %d forking threads of %d forks each; "
          "over the forks of %d rounds" % (args.threads, args.securities, args.bars, args.forkers, args.forks,
                                            args.rounds))
    print("%-9s %-10s %6s %8s %8s %8s %8s %8s %12s %12s %10s" % (
        "kind", "version", "forks", "median", "p90", "max", "stalled", "unended", "bars/s quiet",
        "bars/s forks", "refusing"))
    for kind in args.kinds:
        for name in ("baseline", "this tree"):
            runs = measured[name, kind]
            seconds = [s for run in runs for s in run["seconds"]]
            rates = [run["forking rate"] for run in runs if run["forking rate"] is not None]
            refused = [n for run in runs for n in run["refused"] or ()]
            print("%-9s %-10s %6d %7.3fs %7.3fs %7.3fs %8d %8d %12.2f %12s %10s%s" % (
                kind, name if name == "this tree" else args.baseline, len(seconds), statistics.median(seconds),
                statistics.quantiles(seconds, n=10, method="inclusive")[-1], max(seconds),
                sum(run["stalled"] for run in runs), sum(run["unfinished"] for run in runs),
                statistics.median(run["quiet rate"] for run in runs),
                "%.2f" % statistics.median(rates) if rates else "-",
                "%d (%d)" % (sum(n > 0 for n in refused), sum(refused)) if refused else "-",
                "  (gave up on a fork)" if any(run["gave up"] for run in runs) else ""))
    print("(stalled: forks past %g s; unended: forks not made because one stalled for good; bars/s: all loops "
          "together, medians of the rounds, while the forks ran leaving out the time the loops were paused for "
          "a stalled fork; refusing: children that refused a factor inherited mid-call (factors refused in "
          "all), - where the version refuses none)" % args.hang_cap)


if __name__ == "__main__":
    main()
