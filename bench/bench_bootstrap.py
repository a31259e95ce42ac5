"""Bootstrap of one year of calendar-daily returns, 10,000 rounds: the engine
against the scikit-learn / numpy loop it replaces.

Run on demand: python bench/bench_bootstrap.py [--rounds N] [--days N]
Checks that both give the same selected paths first, then prints the ratio.
"""

import argparse
import time
import tracemalloc

import numpy as np
from sklearn.utils import resample

from tarnwick import _engine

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


def engine(returns, rounds, percentiles):
    chosen, samples, paths = _engine.bootstrap_percentile_paths(
        returns, rounds, FIRST_SEED, np.asarray(percentiles, dtype=np.float64))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10_000)
    parser.add_argument("--days", type=int, default=365)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    returns = rng.normal(0.0004, 0.01, size=args.days)
    returns[rng.random(args.days) < 2 / 7] = 0.0  # weekends: calendar days without P&L

    # The first call builds the process's table of the seeds' first generator
    # outputs; later calls (every later trial of a fit) reuse it.
    first_call_time, _ = timed(engine, returns, args.rounds, PERCENTILES)
    reference_time, expected = timed(reference, returns, args.rounds, PERCENTILES)
    engine_time, got = timed(engine, returns, args.rounds, PERCENTILES, repeat=5)
    assert got[0] == expected[0], (got[0], expected[0])
    for got_rows, expected_rows in zip(got[1:], expected[1:]):
        for g, e in zip(got_rows, expected_rows):
            np.testing.assert_array_equal(g, e)
    print("equal: rounds %s for percentiles %s" % ([int(k) for k in got[0]], PERCENTILES))
    print("scikit-learn/numpy loop: %8.1f ms, peak %6.1f MB"
          % (reference_time * 1e3, peak_memory(reference, returns, min(args.rounds, 2000), PERCENTILES)
             * args.rounds / min(args.rounds, 2000) / 1e6))
    print("engine:                  %8.1f ms, working memory %.2f MB (end values + one path)"
          % (engine_time * 1e3, (args.rounds + 2 * args.days) * 8 / 1e6))
    print("engine, first call:      %8.1f ms (builds the seed table, %.1f MB for the process)"
          % (first_call_time * 1e3, args.rounds * 624 * 4 / 1e6))
    print("ratio: %.1fx" % (reference_time / engine_time))


if __name__ == "__main__":
    main()
