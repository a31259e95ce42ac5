"""How many threads this process may use for work that splits evenly: the
engine's independent pairs and bootstrap rounds, and the libraries' own
parallel steps (scikit-learn's ``n_jobs``).

The cores the process may run on (its CPU affinity), capped by the
``TARNWICK_NUM_THREADS`` environment variable when it is set. The fit's worker
processes are started with ``TARNWICK_NUM_THREADS=1`` so that a parallel fit
does not oversubscribe the machine.
"""

from __future__ import annotations

import os

THREADS_VARIABLE = "TARNWICK_NUM_THREADS"


def usable_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # not Linux
        return max(1, os.cpu_count() or 1)


def thread_count() -> int:
    """Usable cores, capped by TARNWICK_NUM_THREADS (a positive integer)."""
    cores = usable_cores()
    cap = thread_cap()
    return cores if cap is None else min(cap, cores)


def thread_cap() -> int | None:
    """The TARNWICK_NUM_THREADS setting as a positive integer, None when unset
    or blank. Any other value raises a ValueError naming the variable and the
    value: fits, backtests and predictions call this before their first trial
    or run, so a bad setting is refused before any work."""
    setting = os.environ.get(THREADS_VARIABLE, "").strip()
    if not setting:
        return None
    # Digits only: int() would also take "3_0" and other forms no one means.
    cap = int(setting) if setting.isascii() and setting.isdigit() else 0
    if cap < 1:
        raise ValueError("%s must be a positive integer, got %r" % (THREADS_VARIABLE, setting))
    return cap
