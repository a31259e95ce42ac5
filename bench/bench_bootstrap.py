"""Bootstrap of calendar-daily returns, 10,000 rounds, at 365, 1,200 and 2,400
days: the engine on one thread and on every usable thread, against the
scikit-learn / numpy loop it replaces.

Run on demand: python bench/bench_bootstrap.py [--rounds N] [--days N ...]
Checks that the engine (at both thread counts) and the loop give the same
selected paths first, then prints times, ns per drawn day and ratios.

Goal: at most 2 ns a drawn day on one thread at every length (the work is
linear in rounds x days), the first call's seed table a cost per process that
does not grow with the days.
"""

import argparse
import time
import tracemalloc

import numpy as np
from sklearn.utils import resample

from tarnwick import _engine
from tarnwick._common.threads import thread_count

FIRST_SEED = 69
PERCENTILES = [5, 50, 95]


def reference(returns, rounds, percentiles):
    """Two rounds x days matrices filled row by row, then the first close round per percentile."""
    days = len(returns)
    ends = np.zeros(rounds)
    samples = np.zeros((rounds, days))
    paths = np.zeros((rounds, days))
    for k in range(rounds):
        sample = resample(returns, random_state=FIRST_SEED + k)
        path = np.cumprod(1 + sample)
        samples[k], paths[k], ends[k] = sample, path, path[days - 1]
    chosen = []
    for p in percentiles:
        close = np.isclose(ends, np.percentile(ends, p), rtol=0.001, atol=0.001)
        chosen.append(int(np.argmax(close)) if close.any() else -1)
    return chosen, [samples[k] for k in chosen if k >= 0], [paths[k] for k in chosen if k >= 0]


def engine(returns, rounds, percentiles, threads=1, first_seed=FIRST_SEED):
    chosen, samples, paths = _engine.bootstrap_percentile_paths(
        returns, rounds, first_seed, np.asarray(percentiles, dtype=np.float64), threads=threads)
    return list(chosen), list(samples), list(paths)


def timed(function, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def peak_memory(function, *args):
    tracemalloc.start()
    function(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def returns_of(days):
    rng = np.random.default_rng(2024)
    returns = rng.normal(0.0004, 0.01, size=days)
    returns[rng.random(days) < 2 / 7] = 0.0  # weekends: calendar days without P&L
    return returns


def assert_same(got, expected):
    assert got[0] == expected[0], (got[0], expected[0])
    for got_rows, expected_rows in zip(got[1:], expected[1:]):
        for g, e in zip(got_rows, expected_rows):
            np.testing.assert_array_equal(g, e)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10_000)
    parser.add_argument("--days", type=int, nargs="+", default=[365, 1200, 2400])
    args = parser.parse_args()
    every = thread_count()

    # The first call of a process builds its table of the seeds' first
    # generator outputs (624 a seed); later calls, at any length, reuse it.
    # Other seeds force a new table, timed on one thread and on all.
    returns = returns_of(args.days[0])
    first_one, _ = timed(engine, returns, args.rounds, PERCENTILES, 1, FIRST_SEED + 2 * args.rounds)
    first_every, _ = timed(engine, returns, args.rounds, PERCENTILES, every, FIRST_SEED + 4 * args.rounds)
    warm_one, _ = timed(engine, returns, args.rounds, PERCENTILES, 1, FIRST_SEED + 4 * args.rounds, repeat=3)
    warm_every, _ = timed(engine, returns, args.rounds, PERCENTILES, every, FIRST_SEED + 4 * args.rounds, repeat=3)
    print("seed table: %.1f MB for the process, built in %.1f ms on 1 thread, %.1f ms on %d (the first call's "
          "cost beyond a later call's, at %d days)" % (args.rounds * 624 * 4 / 1e6, (first_one - warm_one) * 1e3,
                                                       (first_every - warm_every) * 1e3, every, args.days[0]))
    engine(returns, args.rounds, PERCENTILES)  # this bench's seeds from here on

    print("%6s  %10s  %22s  %22s  %8s" % ("days", "sklearn", "engine, 1 thread", "engine, %d threads" % every,
                                          "ratio"))
    for days in args.days:
        returns = returns_of(days)
        reference_time, expected = timed(reference, returns, args.rounds, PERCENTILES)
        one_time, got_one = timed(engine, returns, args.rounds, PERCENTILES, 1, repeat=5)
        every_time, got_every = timed(engine, returns, args.rounds, PERCENTILES, every, repeat=5)
        assert_same(got_one, expected)
        assert_same(got_every, expected)
        drawn = args.rounds * days
        print("%6d  %8.1f ms  %7.1f ms %5.2f ns/day  %7.1f ms %5.2f ns/day  %7.0fx"
              % (days, reference_time * 1e3, one_time * 1e3, one_time * 1e9 / drawn, every_time * 1e3,
                 every_time * 1e9 / drawn, reference_time / one_time))
    print("equal: the engine on 1 and %d threads selects the loop's rounds, samples and paths at every length"
          % every)
    print("scikit-learn/numpy loop peak memory at %d days: %.1f MB; engine working memory %.2f MB (end values "
          "and one path)" % (args.days[-1], peak_memory(reference, returns, min(args.rounds, 2000), PERCENTILES)
                             * args.rounds / min(args.rounds, 2000) / 1e6,
                             (args.rounds + 2 * args.days[-1]) * 8 / 1e6))


if __name__ == "__main__":
    main()
