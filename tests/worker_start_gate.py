"""Imported by a worker process as it starts, as one of the modules a
parallel fit's workers import first: holds the worker's start until the file
that WORKER_START_GATE_VARIABLE names exists, as a loaded machine or a slow
disk would, so the worker says it is ready only then. Without the variable
it holds nothing.

The hold ends after GATE_SECONDS whatever happens: a fit that waits for its
workers then ends, and fails its test, instead of hanging."""

import os
import time

WORKER_START_GATE_VARIABLE = "TARNWICK_TEST_WORKER_START_GATE"
GATE_SECONDS = 60
GATE_POLL_SECONDS = 0.05

_gate = os.environ.get(WORKER_START_GATE_VARIABLE)
if _gate:
    _deadline = time.monotonic() + GATE_SECONDS
    while not os.path.exists(_gate) and time.monotonic() < _deadline:
        time.sleep(GATE_POLL_SECONDS)
