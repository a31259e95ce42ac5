"""Ending the worker processes that tests start, so that none outlives its
test run, and jobs that tests hand them. A kept worker of a parallel fit
holds a joblib pool of its own (scikit-learn's parallel steps at its share
of threads), which ends with it however it ends."""

import collections
import os
import sys
import time

# A clean exit waits for the worker's own pool; the machine may be loaded.
STOP_SECONDS = 60


def stop_kept_fit_workers():
    """The kept workers of this process's parallel fits, stopped cleanly."""
    worker_pool = sys.modules.get("tarnwick._study.worker_pool")
    if worker_pool is not None:  # else no fit ran here
        worker_pool.POOL.shutdown(STOP_SECONDS)


def stop_joblib_pool():
    """joblib's process pool in this process (loky's reusable executor)."""
    if "joblib.externals.loky" not in sys.modules:
        return
    from joblib.externals.loky import get_reusable_executor

    # reuse=True hands back the running executor as it is; without one it
    # makes one that has started no process yet.
    get_reusable_executor(reuse=True).shutdown(wait=True)


class ModulesOfTheWorker:
    """A job whose trials answer the names of the modules their worker process
    has imported."""

    def run(self, trial):
        return sorted(sys.modules)


class PoolStartingJob:
    """A job whose trial fits the classifier's mutual-information feature
    selector: its library step runs on a joblib pool of the worker's threads
    (TARNWICK_NUM_THREADS, two or more start one), which stays, as it would
    for the worker's next trial. Then the trial touches the file ``started``
    and, with ``hold``, runs on until the worker ends. ``idle_exit_seconds``
    is the worker's idle exit from then on."""

    # Far beyond any test's wait: the worker ends first.
    HOLD_SECONDS = 3600

    def __init__(self, started, hold=False, idle_exit_seconds=None):
        self.started = started
        self.hold = hold
        self.idle_exit_seconds = idle_exit_seconds

    def run(self, trial):
        import numpy as np

        from tarnwick._study import worker_process
        from tarnwick.finML import _entry_pipeline

        rng = np.random.default_rng(0)
        X = rng.normal(size=(60, 4))
        y = (X[:, 0] + rng.normal(size=60) > 0).astype(int)
        params = {"score_func_to_use": "mutual_info_classif", "select_top_k_features_percentile": 50}
        _entry_pipeline.build_selector(params).fit(X, y)
        if self.idle_exit_seconds is not None:
            worker_process.IDLE_EXIT_SECONDS = self.idle_exit_seconds
        open(self.started, "w").close()
        if self.hold:
            time.sleep(self.HOLD_SECONDS)
        return os.getpid()


def one_trial(worker, job, timeout_seconds=STOP_SECONDS):
    """The worker's reply to a trial of ``job`` (cloudpickled as a fit's job
    is): ("done", token, trial id, value, seconds) or ("failed", ...)."""
    import types
    import uuid

    import cloudpickle

    worker.load(uuid.uuid4().hex, cloudpickle.dumps(job), worker.threads)
    worker.send_trial((types.SimpleNamespace(number=0), 0, {}))
    reply = _reply_after_ready(worker, timeout_seconds)
    worker.trials.clear()
    return reply


def modules_of(worker, timeout_seconds=STOP_SECONDS):
    """The modules a worker process has imported, asked with a trial of
    ``ModulesOfTheWorker``."""
    kind, *_, modules, _seconds = one_trial(worker, ModulesOfTheWorker(), timeout_seconds)
    assert kind == "done", modules
    return set(modules)


def _reply_after_ready(worker, timeout_seconds):
    """The worker's next message, past its word that it is ready (its first,
    unless a fit read it)."""
    from tarnwick._study.worker_process import READY

    while True:
        assert worker.connection.poll(timeout_seconds), "the worker did not answer"
        reply = worker.connection.recv()
        if reply != (READY,):
            return reply
        worker.ready = True


def ready_workers(n, imports=()):
    """At least ``n`` workers resting in this process's pool, each of which
    has said it is ready (read as a fit reads it): a parallel fit of ``n``
    jobs that starts next hands every trial to them and scores none in the
    fitting process. Workers that a running fit holds are left alone."""
    from tarnwick._study.worker_pool import POOL

    POOL.start_resting(n, imports)
    for worker in POOL.workers:
        if worker.resting and not worker.ready:
            read_ready(worker)


def read_ready(worker, timeout_seconds=STOP_SECONDS):
    """Reads the worker's word that it is ready, its first (as a fit reads
    it). Until then its program may not have started: its /proc entries (its
    command line, its environment) may still read empty, or its parent's."""
    from tarnwick._study.worker_process import READY

    assert worker.connection.poll(timeout_seconds), "a worker did not start"
    assert worker.connection.recv() == (READY,)
    worker.ready = True


def counting_jobs_sent(monkeypatch) -> collections.Counter:
    """The job messages that go to the workers from here on, counted by the
    connection they go over (one per worker): the worker reads each one,
    and unpickles the job again."""
    import multiprocessing.connection

    sent = collections.Counter()
    real_send = multiprocessing.connection.Connection.send

    def counting_send(connection, message):
        if isinstance(message, tuple) and message[:1] == ("job",):
            sent[connection] += 1
        return real_send(connection, message)

    monkeypatch.setattr(multiprocessing.connection.Connection, "send", counting_send)
    return sent
