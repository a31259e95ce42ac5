"""Threads forking at once beside a call that outlasts the fork's wait share
that wait: the fork's second counts from its first hook, its wait for its
turn included. Each fork waited its own second in turn, the n-th up to n
seconds, every other thread's new calls held all the while.

Timed (the bound is the behaviour), so it runs with the machine to itself."""

import json

import pytest

from study_processes import finish, start_python

FORKERS = 3
WAIT_SECONDS = 2.0

FORKS_AT_ONCE = """
import json, os, sys, threading, time, types
from tarnwick._common import fork_safe_locks
from tarnwick.factors.technical._shared_factor import factor_lock

forkers, fork_wait = int(sys.argv[1]), float(sys.argv[2])
fork_safe_locks.FORK_WAIT_SECONDS = fork_wait
busy = types.SimpleNamespace()
held, release = threading.Event(), threading.Event()


def holding_a_call():
    with factor_lock(busy):
        held.set()
        release.wait(600)


threading.Thread(target=holding_a_call, daemon=True).start()
assert held.wait(600)
together = threading.Barrier(forkers)
took = []


def forking():
    together.wait()
    began = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took.append(time.monotonic() - began)
    os.waitpid(pid, 0)


threads = [threading.Thread(target=forking) for _ in range(forkers)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(600)
release.set()
print(json.dumps(sorted(took)))
"""


@pytest.mark.serial
def test_threads_forking_at_once_wait_about_one_budget_between_them(tmp_path):
    took = json.loads(finish(start_python(FORKS_AT_ONCE, tmp_path, args=(str(FORKERS), str(WAIT_SECONDS))))
                      .splitlines()[-1])
    assert len(took) == FORKERS
    # One budget, and the forks' own time; each waiting its own: 3 budgets.
    assert took[-1] < 1.5 * WAIT_SECONDS, took
