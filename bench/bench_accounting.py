"""Accounting of one range of 5,000 bars x 50 securities: the engine against the
numpy formulation it replaces (a Python loop over bars of numpy vector steps).

Run on demand: python bench/bench_accounting.py [--bars N] [--securities N]
Checks that both give the same twelve arrays bit for bit first, then prints
time, memory and the ratio.
"""

import argparse
import os
import sys

import numpy as np

# The numpy formulation is the tests' oracle; the source tree serves when the
# package is not installed (after scripts/dev-build.sh).
_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

import oracles_accounting as oracle  # noqa: E402
from bench_bootstrap import peak_memory, timed  # noqa: E402  (numpy buffers are traced too)
from tarnwick import _engine  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402

STARTING_EQUITY = 100000.0
PCT_EQUITY_INVESTED = 0.9
PCT_COMMISSIONS = 0.001
SLIPPAGE_SHARE = 0.5


def make_range(bars, securities, seed=7):
    """Hourly closes and raw positions summed from pair trades held for days."""
    frame = make_ohlcv_frame(securities, bars, 60, securities // 4, seed)
    close = np.ascontiguousarray(frame[[c for c in frame.columns if c.endswith("_close")]].to_numpy())
    rng = np.random.default_rng(seed)
    raw = np.zeros((bars, securities))
    for _ in range(securities):
        first, second = rng.choice(securities, 2, replace=False)
        hedge = rng.uniform(0.5, 2.0)
        bar = int(rng.integers(0, 200))
        while bar < bars:
            hold, wait = int(rng.integers(10, 120)), int(rng.integers(5, 200))
            side = rng.choice([-1.0, 1.0])
            raw[bar:bar + hold, first] += side
            raw[bar:bar + hold, second] -= side * hedge
            bar += hold + wait
    spread = rng.uniform(0.0005, 0.005, securities)
    return raw, close, spread


def reference(raw, close, spread):
    return oracle.account_range(STARTING_EQUITY, PCT_EQUITY_INVESTED, True, raw, close, spread,
                                PCT_COMMISSIONS, SLIPPAGE_SHARE)


def engine(raw, close, spread):
    return dict(zip(oracle.RESULT_NAMES, _engine.account_range(
        STARTING_EQUITY, PCT_EQUITY_INVESTED, True, raw, close, spread, PCT_COMMISSIONS, SLIPPAGE_SHARE)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=5_000)
    parser.add_argument("--securities", type=int, default=50)
    args = parser.parse_args()

    raw, close, spread = make_range(args.bars, args.securities)
    reference_time, expected = timed(reference, raw, close, spread, repeat=3)
    engine_time, got = timed(engine, raw, close, spread, repeat=20)
    for name in oracle.RESULT_NAMES:
        assert (got[name].view(np.uint64) == expected[name].view(np.uint64)).all(), name
    equity = got["equity_value_array"]
    print("equal: twelve arrays bit for bit; %d bars x %d securities, %d bars holding, final equity %.2f%s"
          % (args.bars, args.securities, int((np.abs(raw).sum(axis=1) != 0).sum()), equity[-1],
             "" if equity.all() else " (ruined)"))
    print("numpy loop: %8.2f ms, peak %6.2f MB" % (reference_time * 1e3, peak_memory(reference, raw, close, spread) / 1e6))
    print("engine:     %8.2f ms, peak %6.2f MB" % (engine_time * 1e3, peak_memory(engine, raw, close, spread) / 1e6))
    print("ratio: %.0fx" % (reference_time / engine_time))


if __name__ == "__main__":
    main()
