"""How many threads this process may use for work that splits evenly: the
engine's independent pairs and bootstrap rounds, and the libraries' own
parallel steps (scikit-learn's ``n_jobs``).

The cores the process may run on (its CPU affinity), capped by the
``TARNWICK_NUM_THREADS`` environment variable when it is set. Without the
variable, a process that works for someone else's pool (a process started by
multiprocessing, concurrent.futures or joblib's loky, or a batch of a joblib
``Parallel`` on threads) uses one thread: its siblings take the other cores.
The worker processes of a parallel fit are started with the variable set to
their share of the fitting process's threads (``thread_shares``).
"""

from __future__ import annotations

import multiprocessing
import os
import sys

from tarnwick._common.integer_settings import whole_number_setting

THREADS_VARIABLE = "TARNWICK_NUM_THREADS"
# More than any machine has cores; a larger setting is a typing slip.
MAX_THREADS_SETTING = 65536


def usable_cores() -> int:
    """The cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # not Linux
        return max(1, os.cpu_count() or 1)


def in_joblib_worker() -> bool:
    """Whether this runs inside a batch of a joblib ``Parallel`` (in a loky or
    multiprocessing worker process, or on one of its threads)."""
    parallel = sys.modules.get("joblib.parallel")
    # Not imported, or another thread is importing it: no joblib batch runs here.
    get_active_backend = getattr(parallel, "get_active_backend", None)
    if get_active_backend is None:
        return False
    backend, _ = get_active_backend()
    return getattr(backend, "nesting_level", 0) > 0


def in_foreign_worker() -> bool:
    """Whether this process or thread works for someone else's pool: a
    process started by multiprocessing (concurrent.futures and loky start
    theirs the same way), or a joblib batch."""
    return multiprocessing.parent_process() is not None or in_joblib_worker()


def thread_count() -> int:
    """Usable cores, capped by TARNWICK_NUM_THREADS (a positive integer); one
    in someone else's worker when the variable is not set."""
    cores = usable_cores()
    cap = thread_cap()
    if cap is None:
        return 1 if in_foreign_worker() else cores
    return min(cap, cores)


def thread_cap() -> int | None:
    """The TARNWICK_NUM_THREADS setting as a positive integer, None when unset
    or blank. Any other value raises a ValueError naming the variable and the
    value: fits, backtests and predictions call this before their first trial
    or run, so a bad setting is refused before any work."""
    return whole_number_setting(THREADS_VARIABLE, 1, MAX_THREADS_SETTING, "a positive integer")


def thread_shares(threads: int, n_workers: int) -> list:
    """``threads`` shared out among ``n_workers`` workers as evenly as they
    divide (the first ones take the remainder), at least one each."""
    share, remainder = divmod(threads, n_workers)
    return [max(1, share + (i < remainder)) for i in range(n_workers)]
