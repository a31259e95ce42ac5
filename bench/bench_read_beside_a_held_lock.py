"""How long a read of a study file takes to fail while another process holds
it locked: a study file in rollback-journal mode (as earlier versions left
files) and a holder with ``BEGIN EXCLUSIVE``, as a database browser with
changes not yet committed holds one.

Run on demand: PYTHONPATH=. python bench/bench_read_beside_a_held_lock.py [--rounds N] [--calls ...]
(PYTHONPATH=. measures the working tree, not the installed package). Prints,
per call (get_full_backtest_results, predict, erase_fit_memory), the seconds
to the error, their ratio to the baseline (one plain sqlite3 query of the
file beside the same holder, which gives up after SQLite's busy timeout) and
the error's first words, and checks that nothing was removed.
"""

import argparse
import logging
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

from fitting_doubles import DoubleFactor  # noqa: E402
from study_processes import as_an_earlier_version_left_it  # noqa: E402
from tarnwick.factors.technical import _fitting  # noqa: E402
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402

HOLDER = (
    "import sqlite3, sys\n"
    "holder = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "holder.execute('BEGIN EXCLUSIVE')\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
)


# The real factor's default objective: the stand-in's study file is the one it reads.
OBJECTIVE = "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"


def double():
    return DoubleFactor(objective=OBJECTIVE)


def real_factor():
    frame = make_ohlcv_frame(n_securities=2, n_bars=300, n_cointegrated_pairs=1, seed=5)
    return PairsTradingSerialCointegrationFactor("double", frame, 1440, [], True)


CALLS = {
    "get_full_backtest_results": lambda: double().get_full_backtest_results(),
    "predict": lambda: real_factor().predict(),
    "erase_fit_memory": lambda: double().erase_fit_memory(),
}


def one_round(directory, calls):
    os.chdir(directory)
    double().fit(2)
    path = _fitting.study_database_path(double())
    as_an_earlier_version_left_it(path)
    with open(path, "rb") as file:  # no process holds it yet
        before = file.read()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        baseline = plain_query_seconds(path)
        print("%-26s %7.2f s  1.00x  SQLite alone" % ("baseline", baseline), flush=True)
        for name in calls:
            call = CALLS[name]
            started = time.monotonic()
            try:
                call()
                outcome = "no error"
            except Exception as error:  # noqa: BLE001 - reported
                text = str(error).replace(path, "<file>").replace(os.path.basename(path), "<file>")
                outcome = "%s: %s" % (type(error).__name__, text[:150])
            seconds = time.monotonic() - started
            print("%-26s %7.2f s  %.2fx  %s" % (name, seconds, seconds / baseline, outcome), flush=True)
    finally:
        holder.communicate("", timeout=60)
    with open(path, "rb") as file:
        assert file.read() == before, "the file changed"


def plain_query_seconds(path):
    """How long one query of sqlite3's own waits beside the holder."""
    started = time.monotonic()
    connection = sqlite3.connect(path)
    try:
        connection.execute("SELECT count(*) FROM trials").fetchone()
    except sqlite3.OperationalError:
        pass
    finally:
        connection.close()
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--calls", nargs="+", choices=sorted(CALLS), default=list(CALLS))
    arguments = parser.parse_args()
    logging.disable(logging.CRITICAL)
    for _ in range(arguments.rounds):
        with tempfile.TemporaryDirectory() as directory:
            one_round(directory, arguments.calls)


if __name__ == "__main__":
    main()
