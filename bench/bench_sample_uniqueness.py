"""Sample weights of 2,000 overlapping trades over 20,000 hourly bars:
SampleWeights (the engine's single pass) against the pandas formulation it
replaces (two passes of label slices per trade).

Run on demand: python bench/bench_sample_uniqueness.py [--bars N] [--samples N]
Checks that both give the same weights (within 1e-12 relative) first, then
prints the times and the ratio.
"""

import argparse
import os
import sys

import numpy as np
import pandas as pd

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

from bench_bootstrap import timed  # noqa: E402
from oracles_uniqueness import sample_weights_pandas  # noqa: E402
from tarnwick.finML.calverett import SampleWeights  # noqa: E402


def make_trades(bars, samples, seed=11):
    """Hourly bar times and trades held for 1 to a few hundred bars, with their
    absolute returns over the sum of them as impacts."""
    rng = np.random.default_rng(seed)
    bar_times = pd.date_range("2019-01-01", periods=bars, freq="h").to_numpy()
    entry = np.sort(rng.integers(0, bars - 1, samples))
    exit_ = np.minimum(entry + rng.geometric(1 / 60, samples), bars - 1)
    returns = np.abs(rng.normal(0.0, 0.02, samples))
    return bar_times, bar_times[entry], bar_times[exit_], returns / returns.sum()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=20_000)
    parser.add_argument("--samples", type=int, default=2_000)
    args = parser.parse_args()

    trades = make_trades(args.bars, args.samples)
    weights = SampleWeights()
    reference_time, expected = timed(sample_weights_pandas, *trades)
    engine_time, got = timed(weights.fit_transform, *trades, repeat=20)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)
    print("equal within 1e-12: %d samples over %d bars, weights from %.3f to %.3f"
          % (args.samples, args.bars, got.min(), got.max()))
    print("pandas formulation: %9.2f ms" % (reference_time * 1e3))
    print("SampleWeights:      %9.2f ms" % (engine_time * 1e3))
    print("ratio: %.0fx" % (reference_time / engine_time))


if __name__ == "__main__":
    main()
