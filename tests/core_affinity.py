"""Running a test on a given number of cores, whatever the machine has: the
calling thread (and every process it starts from then on) is pinned to the
first ``n`` cores of its affinity, and restored afterwards. A count the
machine does not give this process is skipped, saying so: the affinity can
only be narrowed.

Kept worker processes of parallel fits keep the affinity of their start, so
the pool is emptied on both sides of a pinned block."""

import contextlib
import os

import pytest

from worker_pools import stop_kept_fit_workers

# The counts the core-dependent tests run at: one core, a laptop, a desktop.
CORE_COUNTS = [1, 2, 4, 8]


@contextlib.contextmanager
def pinned_to(n):
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("this platform cannot pin a process to cores")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < n:
        pytest.skip("the case needs %d usable cores; this process may use %d" % (n, len(cores)))
    stop_kept_fit_workers()
    os.sched_setaffinity(0, cores[:n])
    try:
        yield n
    finally:
        os.sched_setaffinity(0, cores)
        stop_kept_fit_workers()
