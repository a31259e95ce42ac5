"""A read of a study file made again while it only raced other processes'
connections, within one time budget for the whole read.

Hand-written for a measured need: each attempt may wait for a lock only what
is left of the read's budget. With a number of attempts instead, each waiting
SQLite's busy timeout afresh, a read beside a file that another process held
locked failed after 151 s (30 attempts of 5 s) instead of 5 s. Retry
libraries (tenacity, backoff) bound the attempts' total time, but do not hand
an attempt what is left of it to wait.

Each attempt is one step for Ctrl-C, and waits for a lock a short slice at
most (``study_steps``): a press is delivered between two attempts, within
a moment, never inside SQLite, SQLAlchemy or optuna."""

from __future__ import annotations

import random
import time

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._study.study_steps import LOCK_WAIT_SLICE_SECONDS

# SQLite's busy timeout as Python's sqlite3 sets it: a read waits no longer
# in all, however often it is made again.
READ_BUDGET_SECONDS = 5.0
# A short pause of random length between attempts: readers that raced each
# other's connections do not meet again at once.
_PAUSE_SECONDS = (0.005, 0.05)


def within_the_budget(attempt, raced):
    """``attempt(seconds_left)``, made again while it fails with an error that
    ``raced(error)`` finds a race and time is left; ``seconds_left`` is how
    long the attempt may wait for a lock. Any other error, and the last one
    (a lock waited for until the budget ran out among them), passes out."""
    deadline = time.monotonic() + READ_BUDGET_SECONDS
    while True:
        with ctrl_c_held():
            try:
                return attempt(min(max(deadline - time.monotonic(), 0.0), LOCK_WAIT_SLICE_SECONDS))
            except Exception as error:  # noqa: BLE001 - sorted out by raced
                left = deadline - time.monotonic()
                if left <= 0 or not raced(error):
                    raise
        # A press held over the attempt has been delivered here.
        time.sleep(min(random.uniform(*_PAUSE_SECONDS), left))
