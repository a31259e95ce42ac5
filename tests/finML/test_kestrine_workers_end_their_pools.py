"""A parallel fit of the classifier leaves nothing of joblib's on standard
error, however it ends: each worker process ends the joblib pool its trials
started (loky's processes, the semaphores and temporary folders they made)
before it exits. Its pool's resource tracker, which outlives the worker,
otherwise listed them as leaked ("resource_tracker: There appear to be 10
leaked semlock objects ...") after the script's last line, as the main
example showed.

Each fit runs in a script of its own, whose standard error is read to its
end: until every process that inherited it (the workers, their pools and
resource trackers) has ended."""

import signal

import pytest

import finml_fakes
from study_processes import PROCESS_SECONDS, ended_within, start_python, wait_until

FIT = """
import signal

import numpy as np

import finml_fakes
from entry_training_sets import SMALL_SEARCH_BOUNDS, make_training_set
from tarnwick.finML import _entry_pipeline

# Python's own Ctrl-C handler, though a background job inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
_entry_pipeline.SEARCH_BOUNDS.update(SMALL_SEARCH_BOUNDS)
data = make_training_set(np.random.default_rng(0), n_trades=60)
try:
    finml_fakes.%s().fit(*data, n_splits=4, n_test_splits=1, factor_name="F", storage_name="S",
                         n_trials_to_estimate_params=2, n_jobs=2)
    print("fitted")
except finml_fakes.FitEndingError:
    print("ended by an error")
except KeyboardInterrupt:
    print("interrupted")
"""


def ctrl_c_once_both_workers_hold_pools(fitting, work):
    wait_until(lambda: fitting.poll() is not None or finml_fakes.processes_with_pools(work) >= 2,
               seconds=PROCESS_SECONDS, describe=lambda: "expected both workers' trials to start their pools")
    fitting.send_signal(signal.SIGINT)


@pytest.mark.parametrize("classifier, press, said", [
    ("PoolStartingClassifier", None, "fitted"),
    ("PoolHoldingFitEndingClassifier", None, "ended by an error"),
    ("PoolHoldingClassifier", ctrl_c_once_both_workers_hold_pools, "interrupted"),
], ids=["ends-normally", "ended-by-an-error", "ctrl-c"])
def test_a_parallel_fit_leaves_nothing_of_joblib_on_standard_error(tmp_path, classifier, press, said):
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "finML" / "saved_models").mkdir(parents=True)
    fitting = start_python(FIT % classifier, work)
    if press is not None:
        try:
            press(fitting, work)
        except BaseException:
            fitting.kill()
            fitting.communicate()
            raise
    status, out, err = ended_within(fitting, PROCESS_SECONDS, "the fitting script")
    assert status == 0, err[-3000:]
    assert out.splitlines()[-1:] == [said], out + err[-3000:]
    assert finml_fakes.processes_with_pools(work) == 2, "not both workers started a pool: nothing tested"
    assert "leaked" not in err and "resource_tracker" not in err, err[-3000:]
