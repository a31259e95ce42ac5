"""The thread count the engine calls get: the usable cores, capped by
TARNWICK_NUM_THREADS, one in someone else's worker process or joblib batch
unless the variable is set; a bad setting fails the call that reads it. The
workers of a parallel fit share its threads."""


import sys
import types

import numpy as np
import pandas as pd
import pytest

import fitting_doubles
from core_affinity import CORE_COUNTS, pinned_to
from tarnwick._common import threads

pytestmark = pytest.mark.cores


@pytest.mark.parametrize("n", CORE_COUNTS)
def test_the_usable_cores_are_those_of_the_affinity(monkeypatch, n):
    # Not the machine's: taskset, a container or a batch scheduler may give
    # the process fewer.
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    with pinned_to(n):
        assert threads.usable_cores() == threads.thread_count() == n


@pytest.mark.parametrize("setting, expected", [("", 8), ("  ", 8), ("1", 1), (" 3 ", 3), ("8", 8), ("64", 8)])
def test_the_setting_caps_the_usable_cores(monkeypatch, setting, expected):
    monkeypatch.setattr(threads, "usable_cores", lambda: 8)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    assert threads.thread_count() == expected


def test_without_the_setting_every_usable_core(monkeypatch):
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    assert threads.thread_count() == threads.usable_cores() >= 1


@pytest.mark.parametrize("setting", ["0", "-2", "two", "1.5", "3.0", "4 cores", "3_0", "\u0663"])
def test_a_setting_other_than_a_positive_integer_is_an_error(monkeypatch, setting):
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer, got %r" % setting):
        threads.thread_count()


def test_the_bootstrap_of_the_results_reads_the_setting(monkeypatch):
    from tarnwick.utils.results.brummage import _KEYWORDS, FactorResults

    results = FactorResults(**dict.fromkeys(_KEYWORDS) | {"starting_equity": 0.0, "datetime_length": 0})
    results._BOOTSTRAPPING_ROUNDS = 50
    # Every core is then four threads, on any machine.
    monkeypatch.setattr(threads, "usable_cores", lambda: 4)
    step = getattr(results, "__get_bootstrapped_cumprod_daily_returns")
    returns = pd.Series(np.linspace(-0.02, 0.03, 700), index=pd.date_range("2024-01-02", periods=700))
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "1")
    one = step(700, returns, [5, 50, 95])
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "")
    every = step(700, returns, [5, 50, 95])
    for got, want in zip(every[0] + every[1], one[0] + one[1]):
        np.testing.assert_array_equal(got, want)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "none")
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer"):
        step(700, returns, [50])


@pytest.mark.parametrize("shares, count, n_workers", [
    ([4, 4], 8, 2), ([3, 3, 2], 8, 3), ([2, 2, 2, 1, 1], 8, 5), ([1, 1, 1], 2, 3), ([1], 1, 1), ([8], 8, 1),
])
def test_the_workers_of_a_fit_share_its_threads(shares, count, n_workers):
    assert threads.thread_shares(count, n_workers) == shares


def in_a_pool(kind):
    """thread_count() as a worker of someone else's pool sees it, and as it
    would see it on eight usable cores."""
    import concurrent.futures
    import multiprocessing

    from joblib import Parallel, delayed

    if kind.startswith("joblib"):
        backend = kind.split("-")[1]
        # A kept loky worker keeps the environment of its start.
        drop_setting = backend == "loky"
        return Parallel(n_jobs=2, backend=backend)(
            delayed(fitting_doubles.here_and_on_eight_cores)(threads.thread_count, drop_setting) for _ in range(2))[0]
    if kind == "concurrent.futures":
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
            return pool.submit(fitting_doubles.here_and_on_eight_cores, threads.thread_count).result(timeout=120)
    with multiprocessing.get_context(kind).Pool(1) as pool:
        return pool.apply_async(fitting_doubles.here_and_on_eight_cores, (threads.thread_count,)).get(timeout=120)


POOLS = ["joblib-loky", "joblib-threading", "joblib-multiprocessing", "fork", "spawn", "concurrent.futures"]


@pytest.mark.parametrize("kind", POOLS)
def test_someone_elses_worker_counts_one_thread(monkeypatch, kind):
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    assert in_a_pool(kind) == (1, 1)


@pytest.mark.parametrize("kind", [kind for kind in POOLS if kind != "joblib-loky"])
def test_the_setting_counts_in_someone_elses_worker(monkeypatch, kind):
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "3")
    assert in_a_pool(kind) == (min(3, threads.usable_cores()), 3)


def test_this_process_counts_every_usable_core_outside_any_pool(monkeypatch):
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    from joblib import Parallel, delayed

    assert threads.thread_count() == threads.usable_cores()
    # A joblib call that runs in this process works for no one else's pool.
    monkeypatch.setattr(threads, "usable_cores", lambda: 8)
    assert Parallel(n_jobs=1)(delayed(threads.thread_count)() for _ in range(1)) == [8]
    assert threads.thread_count() == 8


def test_a_joblib_another_thread_is_still_importing_runs_no_batch(monkeypatch):
    # A first fit imports joblib in one thread while a walk in another counts
    # its threads: the module is in sys.modules before it is whole.
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    monkeypatch.setitem(sys.modules, "joblib.parallel", types.ModuleType("joblib.parallel"))
    assert threads.in_joblib_worker() is False
    assert threads.thread_count() == threads.usable_cores()
