"""A fit worker that ends leaves no process behind, however it ends: the
joblib pool that a trial's library step started in it (loky's workers and
its resource trackers) ends with it. Killed by the fitting process (as a
fit's end and the fit's heartbeat kill it), killed from outside and replaced,
asked to stop, gone by its idle exit, or orphaned in the middle of a trial.

Each case marks the processes it starts through their environment, and
finds them wherever they went (reparented to init): a killed worker's pool
used to stay for joblib's five-minute idle timeout, far past the wait here."""

import os
import signal
import subprocess
import sys
import uuid

import pytest

from marked_processes import described, processes_marked
from study_processes import PACKAGE_ROOT, PROCESS_SECONDS, TESTS_DIR, wait_until
from tarnwick._common import threads
from tarnwick._study import worker_pool
from worker_pools import STOP_SECONDS, PoolStartingJob, one_trial

MARK = "TARNWICK_TEST_WORKER_MARK"

pytestmark = [
    pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the processes through /proc"),
    pytest.mark.skipif(threads.usable_cores() < 2,
                       reason="a worker with one thread runs its library steps without a pool"),
]

# Two threads: the selector's library step starts a pool of two processes.
WORKER_THREADS = 2


def wait_for_marked(mark, holds, expected, besides=()):
    """Until the count of the processes marked ``mark`` (but ``besides``)
    ``holds``; past the wait, the failure gives the count ``expected`` and
    the processes last seen."""
    def marked():
        return [pid for pid in processes_marked(MARK, mark) if pid not in besides]

    def last_seen():
        pids = marked()
        return "expected %s, last seen %d: %s" % (expected, len(pids), "; ".join(map(described, pids)) or "none")

    wait_until(lambda: holds(len(marked())), seconds=PROCESS_SECONDS, describe=last_seen)


def wait_for_its_end(worker):
    wait_until(lambda: not worker.is_alive(), seconds=PROCESS_SECONDS,
               describe=lambda: "expected the worker %d to end, last seen alive" % worker.process.pid)


def killed(worker):
    worker.kill()


def died_and_replaced(worker):
    os.kill(worker.process.pid, signal.SIGKILL)  # as the out-of-memory killer would
    # Seen dead as the pool sees it, then replaced as a fit replaces it.
    wait_for_its_end(worker)
    worker_pool.WorkerPool().replace(worker).kill()


def asked_to_stop(worker):
    worker.ask_to_stop()
    worker.stop(STOP_SECONDS)


def gone_by_its_idle_exit(worker):
    worker.rest()  # its trial set the idle exit to none at all
    wait_for_its_end(worker)
    assert worker.said_idle_exit()


@pytest.mark.parametrize("end, idle_exit_seconds", [
    (killed, None),
    (died_and_replaced, None),
    (asked_to_stop, None),
    (gone_by_its_idle_exit, 0),
], ids=["killed", "died-and-replaced", "asked-to-stop", "idle-exit"])
def test_a_worker_that_ends_leaves_no_process_of_its_pool(tmp_path, monkeypatch, end, idle_exit_seconds):
    mark = uuid.uuid4().hex
    monkeypatch.setenv(MARK, mark)  # for the worker started here, not for this process
    worker = worker_pool.Worker(WORKER_THREADS)
    try:
        job = PoolStartingJob(str(tmp_path / "started"), idle_exit_seconds=idle_exit_seconds)
        reply = one_trial(worker, job)
        assert reply[0] == "done", reply
        # The pool is there: its processes as well as the worker (each seen
        # once the kernel has set its environment, as it starts its program).
        wait_for_marked(mark, lambda count: count >= WORKER_THREADS,
                        "at least %d processes of its pool" % WORKER_THREADS, besides={worker.process.pid})
        end(worker)
    finally:
        worker.kill()
    wait_for_marked(mark, lambda count: count == 0, "none left")


# Its worker holds the trial, pool started, when this process is killed.
ORPHANING_FIT = """
import sys
import time
import types

import cloudpickle

from tarnwick._study import worker_pool
from worker_pools import PoolStartingJob

worker = worker_pool.Worker(%d)
worker.load("job", cloudpickle.dumps(PoolStartingJob(sys.argv[1], hold=True)), worker.threads)
worker.send_trial((types.SimpleNamespace(number=0), 0, {}))
time.sleep(PoolStartingJob.HOLD_SECONDS)
""" % WORKER_THREADS


def test_a_worker_orphaned_during_a_trial_leaves_no_process_of_its_pool(tmp_path):
    mark = uuid.uuid4().hex
    started = tmp_path / "started"
    # Its output to a file: a pipe would stay open, and unread, in whatever outlives it.
    with open(tmp_path / "fitting.err", "w") as errors:
        fitting = subprocess.Popen(
            [sys.executable, "-c", ORPHANING_FIT, str(started)], cwd=tmp_path, stdout=errors, stderr=errors,
            env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), **{MARK: mark}),
        )
    try:
        wait_until(lambda: started.exists() or fitting.poll() is not None, seconds=PROCESS_SECONDS,
                   describe=lambda: "expected its trial to start or the fitting process to end, neither seen")
        assert started.exists(), (tmp_path / "fitting.err").read_text()[-3000:]
        wait_for_marked(mark, lambda count: count >= 2 + WORKER_THREADS,
                        "at least %d: the fitting process, its worker and the worker's pool" % (2 + WORKER_THREADS))
    finally:
        fitting.kill()
        fitting.wait()
    wait_for_marked(mark, lambda count: count == 0, "none left")
