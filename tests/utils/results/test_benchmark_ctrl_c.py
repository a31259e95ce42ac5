"""A Ctrl-C at any line of the benchmark download (a notebook's stop button,
its KeyboardInterrupt kept) leaves yfinance as the user set it up: the
logger's own handlers and propagation, the user's session, the download's
turn free for the next fetch, the SIGINT handler the call found; and nothing
half made for logging's exit."""

import subprocess

import pytest

from benchmark_download_presses import PRESSED_CODE
from study_processes import PROCESS_SECONDS, start_python


def run_to_its_end(process):
    """The output of a process of the test's own, which is killed at the cap."""
    try:
        out, err = process.communicate(timeout=PROCESS_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    assert process.returncode != -9, "still running after %d s (a press kept a lock?); it said:\n%s" % (
        PROCESS_SECONDS, out)
    assert process.returncode == 0, err[-3000:]
    return out, err


@pytest.mark.parametrize("code", PRESSED_CODE)
def test_a_press_at_any_line_of_the_fetch_leaves_yfinance_as_the_user_set_it(tmp_path, code):
    # In a process of its own (see benchmark_download_presses).
    process = start_python("from benchmark_download_presses import sweep; sweep(%r)" % code, tmp_path,
                           MPLBACKEND="Agg")
    out, _ = run_to_its_end(process)
    *faults, summary = out.splitlines()
    assert summary.endswith(" line events")
    assert faults == [], "%d presses, at:\n%s" % (len(faults), "\n".join(faults))


# Presses inside logging's own code as the holding handler is made, each
# KeyboardInterrupt kept to the exit, then logging's exit flushing its handlers.
PRESSES_INSIDE_LOGGING = """
import logging, logging.handlers
import pandas as pd
from fake_yfinance import FakeYahooFinance
from line_event_presses import LineEventPresses, count_line_events
from tarnwick.utils.results import _benchmark, brummage

brummage.yf.download = FakeYahooFinance(known=["VT"]).download
files = [logging.__file__, logging.handlers.__file__]

def fetch():
    _benchmark.forget_fetches()
    return brummage.download_benchmark_close(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-20"))

kept = [LineEventPresses(files).run(fetch, at=at) for at in range(count_line_events(fetch, files))]
print(sum(isinstance(outcome, KeyboardInterrupt) for outcome in kept))
"""


def test_a_press_inside_the_making_of_the_holding_handler_leaves_nothing_for_loggings_exit(tmp_path):
    # A handler cut in its making was listed for logging's exit without its
    # buffer; kept alive by the kept interrupt, it failed there:
    # "AttributeError: 'BufferingHandler' object has no attribute 'buffer'".
    process = start_python(PRESSES_INSIDE_LOGGING, tmp_path, MPLBACKEND="Agg")
    out, err = run_to_its_end(process)
    assert int(out) > 0
    assert "Exception ignored in atexit callback" not in err, err[err.find("Exception ignored in atexit"):][:3000]
