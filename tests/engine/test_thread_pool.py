"""The engine's threads are shared by every call of the process: calls made
at once from several Python threads, and calls in a forked child, each get
their own results."""

import multiprocessing
import threading

import numpy as np
import pytest

from tarnwick import _engine


def returns_of(seed, n):
    rng = np.random.default_rng(seed)
    return rng.normal(0.0004, 0.01, size=n)


def test_calls_at_once_from_several_threads_get_their_own_results():
    cases = [(returns_of(seed, n), rounds) for seed, (n, rounds) in enumerate([(700, 900), (40, 3000), (1300, 400),
                                                                             (365, 2000), (2, 50), (900, 700)])]
    expected = [_engine.bootstrap_end_values(returns, rounds, 69) for returns, rounds in cases]
    got = [None] * len(cases)
    errors = []

    def run(i):
        try:
            for _ in range(5):
                returns, rounds = cases[i]
                got[i] = _engine.bootstrap_end_values(returns, rounds, 69, threads=3 + i)
                np.testing.assert_array_equal(got[i], expected[i])
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not errors, errors
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def _bootstrap_in_child(queue):
    queue.put(_engine.bootstrap_end_values(returns_of(1, 800), 500, 69, threads=4))


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork on this platform")
def test_a_forked_child_runs_threaded_calls_to_the_same_results():
    # The parent's workers did not follow it into the child: a call there must
    # not wait for them.
    expected = _engine.bootstrap_end_values(returns_of(1, 800), 500, 69, threads=4)
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=_bootstrap_in_child, args=(queue,))
    child.start()
    got = queue.get(timeout=60)
    child.join(60)
    assert child.exitcode == 0
    np.testing.assert_array_equal(got, expected)
