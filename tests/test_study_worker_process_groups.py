"""Ending a fit worker signals its process group (the worker and the joblib
pool it started) only while the worker is this process's unreaped child.
Once something else reaped it (this process ignores SIGCHLD, as daemons and
some host programs do, or code in it called os.wait()), its pid, and so the
group's id, is free for any process to take, another worker of ours
included: a fit that replaced such a worker signalled that pid."""

import json
import logging
import os
import signal

import pytest
from optuna.trial import TrialState

from study_processes import PROCESS_SECONDS, start_python
from tarnwick._study import worker_child, worker_pool

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc"), reason="tells a child of this process through /proc")

N_JOBS = 2
N_TRIALS = 6
REAPED_ELSEWHERE = "REAPED OUTSIDE THE FIT"

# A process that ignores SIGCHLD: the kernel reaps each worker as it dies.
# A worker dies during the first fit (its walk kills it) and a resting one
# between the fits; os.killpg is recorded with whether its target was still
# a child of this process as it was called (alive, or a zombie that the
# kernel reaps once the last of its threads has ended: either way its pid).
FITS_WITH_SIGCHLD_IGNORED = """
import json
import os
import signal

signal.signal(signal.SIGCHLD, signal.SIG_IGN)

import fitting_doubles
from fitting_doubles import SlowDoubleFactor
from marked_processes import parent_of
from study_processes import load, wait_until
from tarnwick._study import worker_pool
from worker_pools import ready_workers


def child_of_this_process(pid):
    return parent_of(pid) == os.getpid()


signalled = []
real_killpg = os.killpg


def recording_killpg(group, signum):
    signalled.append([group, signal.Signals(signum).name, child_of_this_process(group)])
    real_killpg(group, signum)


os.killpg = recording_killpg
real_replace = worker_pool.POOL.replace


def replace_once_reaped(dead):
    # The fit may read a dead worker's closed end before the kernel has reaped it.
    wait_until(lambda: not child_of_this_process(dead.process.pid))
    return real_replace(dead)


worker_pool.POOL.replace = replace_once_reaped
ready_workers(%(jobs)d)  # every trial goes to them: a walk here would find the kill file
open(fitting_doubles.KILL_FILE, "w").close()
SlowDoubleFactor().fit(%(trials)d, %(jobs)d)
assert not os.path.exists(fitting_doubles.KILL_FILE), "no worker died"
resting = worker_pool.POOL.workers[0]
os.kill(resting.process.pid, signal.SIGKILL)
wait_until(lambda: not child_of_this_process(resting.process.pid))
SlowDoubleFactor().fit(%(trials)d, %(jobs)d)
# Children of this process: each one's group is signalled (killed at
# once: asked to end, it would leave by itself, reaped by the kernel).
for worker in list(worker_pool.POOL.workers):
    worker.kill(0)
print(json.dumps({"signalled": signalled, "states": [trial.state.name for trial in load().trials]}))
""" % {"jobs": N_JOBS, "trials": N_TRIALS}


def test_with_sigchld_ignored_only_children_of_this_process_have_their_groups_signalled(tmp_path):
    fitting = start_python(FITS_WITH_SIGCHLD_IGNORED, tmp_path, TARNWICK_TEST_WALK_SECONDS="0.02")
    out, err = fitting.communicate(timeout=PROCESS_SECONDS)
    assert fitting.returncode == 0, err[-3000:]
    outcome = json.loads(out.splitlines()[-1])
    assert outcome["signalled"], "the groups of the workers left were not signalled"
    assert [call for call in outcome["signalled"] if not call[2]] == []
    # The trial of the worker that died is failed, none is left RUNNING.
    states = outcome["states"]
    assert len(states) == 2 * N_TRIALS and states.count(TrialState.FAIL.name) == 1
    assert TrialState.RUNNING.name not in states
    # Two workers were reaped elsewhere: said once.
    assert err.count(REAPED_ELSEWHERE) == 1, err[-3000:]


@pytest.fixture
def killpg_calls(monkeypatch):
    calls = []
    real_killpg = os.killpg

    def recording_killpg(group, signum):
        calls.append((group, signum))
        real_killpg(group, signum)

    monkeypatch.setattr(os, "killpg", recording_killpg)
    return calls


@pytest.mark.parametrize("pid_taken_by_another_worker", [False, True], ids=["pid free", "pid given to another worker"])
def test_a_worker_reaped_elsewhere_is_ended_without_signalling_its_old_pid(
    killpg_calls, monkeypatch, caplog, pid_taken_by_another_worker
):
    monkeypatch.setattr(worker_child, "_told_of_a_worker_reaped_elsewhere", False)
    reaped = worker_pool.Worker()
    os.kill(reaped.process.pid, signal.SIGKILL)
    os.waitpid(reaped.process.pid, 0)  # as os.wait() elsewhere in the process would
    other = worker_pool.Worker()
    try:
        if pid_taken_by_another_worker:
            reaped.process.pid = other.process.pid  # as the system hands a freed pid on
        with caplog.at_level(logging.WARNING):
            reaped.kill()
        assert killpg_calls == []
        assert other.is_alive()
        warnings = [r for r in caplog.records if REAPED_ELSEWHERE in r.getMessage()]
        assert [(r.name, r.levelname) for r in warnings] == [(" ", "WARNING")]
        assert "WORKER PROCESS %d" % reaped.process.pid in warnings[0].getMessage()
    finally:
        other.kill()
