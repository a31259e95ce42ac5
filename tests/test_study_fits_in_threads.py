"""Fits in several threads of one process: the pool of worker processes that
they share, and the process's records of its fits. One thread's fit never
takes, kills or forgets what another thread's fit still holds, whatever
Thread.is_alive() says of that thread, and a fit's end raises nothing when
another thread got to its leftovers first.

The pool's cases use stand-in workers on the real WorkerPool."""

import threading

import pytest
from optuna.trial import TrialState

from ctrl_c_presses import ctrl_c_in_join
from fitting_doubles import DoubleFactor
from study_processes import load, wait_until
from tarnwick._study import worker_pool
from tarnwick._study.fit_of_this_process import FitOfThisProcess
from tarnwick._study.heartbeat import TrialHeartbeat

SHARES = [1, 1]


def record_of_a_fit():
    """A fit's record in this thread; its heartbeat never starts, and has no storage."""
    return FitOfThisProcess("study.db", storage=None)


class StandInWorker:
    """A worker process as the pool sees it: alive or dead, killed how often."""

    def __init__(self, threads=1, imports=()):
        self.threads = threads
        self.resting = False
        self.fit = None
        self.alive = True
        self.kills = 0

    def is_alive(self):
        return self.alive

    def ask_to_end(self):
        pass  # it ends when killed

    def kill(self, grace_seconds=0):
        self.kills += 1
        self.alive = False


@pytest.fixture
def pool(monkeypatch):
    monkeypatch.setattr(worker_pool, "Worker", StandInWorker)
    return worker_pool.WorkerPool()


@pytest.fixture
def thread_of_a_fit():
    """A thread that holds a fit's record, alive for the test (the thread of
    a fit that runs): yields the thread and its fit's record."""
    made, end = [], threading.Event()

    def run():
        made.append(record_of_a_fit())
        end.wait()

    thread = threading.Thread(target=run)
    thread.start()
    wait_until(lambda: made)
    yield thread, made[0]
    end.set()
    thread.join()


@pytest.mark.parametrize("join_interrupted", [False, True], ids=["its thread", "its thread, join interrupted"])
def test_a_take_leaves_the_workers_of_a_fit_at_work_in_another_thread_even_a_dead_one(
    pool, thread_of_a_fit, join_interrupted
):
    thread, at_work = thread_of_a_fit
    held = pool.take(2, SHARES, at_work)
    held[0].alive = False  # killed; its fit has not read that yet
    if join_interrupted:
        ctrl_c_in_join(thread)
    taken = pool.take(1, SHARES, record_of_a_fit())
    assert [worker.kills for worker in held] == [0, 0] and set(held) <= set(pool.workers)
    assert set(taken).isdisjoint(held)
    # Its fit replaces the dead one itself, and kills the rest as it ends.
    fresh = pool.replace(held[0])
    pool.kill_claimed(at_work)
    assert pool.workers == taken
    assert [worker.kills for worker in (*held, fresh)] == [1, 1, 1]


@pytest.mark.parametrize("take_first", [False, True], ids=["its end first", "another fit's take first"])
@pytest.mark.parametrize("rested", [False, True], ids=["cut short", "rested"])
def test_an_ended_fits_workers_are_killed_once_or_left_resting_for_the_next_fit(pool, rested, take_first):
    # Its end has begun (it sets the end first): another thread's take, the
    # end's own kill and its heartbeat's kill after it meet its workers in
    # any order.
    ending, another = record_of_a_fit(), record_of_a_fit()
    held = pool.take(2, SHARES, ending)
    for worker in held:
        worker.resting = rested
    ending.ended = True
    taken = pool.take(2, SHARES, another) if take_first else None
    pool.kill_claimed(ending)
    pool.kill_claimed(ending)
    if not take_first:
        taken = pool.take(2, SHARES, another)
    if rested:
        assert taken == held and [worker.kills for worker in held] == [0, 0]
    else:
        assert set(taken).isdisjoint(held) and [worker.kills for worker in held] == [1, 1]
    assert pool.workers == taken


def test_two_threads_fitting_one_factor_back_to_back_raise_nothing(tmp_path, monkeypatch):
    # The second fit starts as the first ends, between the first's end and
    # its forgetting of itself: it finds the first ended and forgets it too.
    monkeypatch.chdir(tmp_path)
    real_stop = TrialHeartbeat.stop
    outcome = {}
    first_thread = threading.current_thread()

    def fit(name):
        try:
            DoubleFactor().fit(1)
            outcome[name] = "fitted"
        except BaseException as error:  # noqa: BLE001 - the test fails on it below
            outcome[name] = error

    def second_fit_as_the_first_ends(heartbeat):
        if threading.current_thread() is first_thread and "second" not in outcome:
            second = threading.Thread(target=fit, args=("second",))
            second.start()
            wait_until(lambda: "second" in outcome)
        real_stop(heartbeat)

    monkeypatch.setattr(TrialHeartbeat, "stop", second_fit_as_the_first_ends)
    fit("first")
    assert outcome == {"first": "fitted", "second": "fitted"}
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 2
