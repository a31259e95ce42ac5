"""Ending the worker processes that tests start, so that none outlives its
test run. A kept worker of a parallel fit holds a joblib pool of its own
(scikit-learn's parallel steps at its share of threads), which ends with it
when it exits cleanly. Killed, it leaves that pool idle for joblib's five
minutes: measured, the classifier's killed-worker test left eight loky
workers and two resource trackers behind its run."""

import sys

# A clean exit waits for the worker's own pool; the machine may be loaded.
STOP_SECONDS = 60


def stop_kept_fit_workers():
    """The kept workers of this process's parallel fits, stopped cleanly."""
    workers = sys.modules.get("tarnwick._study.workers")
    if workers is not None:  # else no fit ran here
        workers.POOL.shutdown(STOP_SECONDS)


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


def modules_of(worker, timeout_seconds=STOP_SECONDS):
    """The modules a worker process has imported, asked with a trial of
    ``ModulesOfTheWorker`` (cloudpickled as a fit's job is)."""
    import types

    import cloudpickle

    worker.load("modules", cloudpickle.dumps(ModulesOfTheWorker()), worker.threads)
    worker.send_trial((types.SimpleNamespace(number=0), 0, {}))
    assert worker.connection.poll(timeout_seconds), "the worker did not answer"
    kind, *_, modules, _seconds = worker.connection.recv()
    assert kind == "done", modules
    worker.trials.clear()
    return set(modules)
