"""What the package's at-fork hooks add to a plain os.fork() with no other
thread at work: taking every factor's lock and the leaf locks before the
fork and giving them back after it, with 0 to 10,000 factors alive, beside
the fork itself (os.fork, the child's os._exit and the parent's waitpid).

Run on demand: python bench/bench_fork_hooks.py [--rounds N]
"""

import argparse
import operator
import os
import statistics
import sys
import time

# The source tree serves when the package is not installed (after scripts/dev-build.sh).
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tarnwick._common import fork_safe_locks  # noqa: E402
from tarnwick.factors.technical._shared_factor import factor_lock  # noqa: E402
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor  # noqa: E402


def hooks_once():
    """The parent's side of one fork: the child's is the same work."""
    started = time.perf_counter()
    fork_safe_locks._before_fork()
    fork_safe_locks._after_fork_in_parent()
    sorted(fork_safe_locks._last_steps, key=operator.call)
    return time.perf_counter() - started


def fork_once():
    started = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return time.perf_counter() - started


def median_us(measure, rounds):
    return statistics.median(measure() for _ in range(rounds)) * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    rounds = parser.parse_args().rounds
    factors = []
    print("factors  hooks (median us)  fork, exit and wait (median us)")
    for count in (0, 1, 100, 10_000):
        while len(factors) < count:
            # A factor's lock is all the hooks see of it; no bars are needed.
            factor = object.__new__(Factor)
            factor_lock(factor)
            factors.append(factor)
        print("%7d  %17.1f  %31.1f" % (count, median_us(hooks_once, rounds), median_us(fork_once, rounds)))


if __name__ == "__main__":
    main()
