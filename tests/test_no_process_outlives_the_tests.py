"""No process that a test run starts outlives it: the kept workers of its fits,
the joblib pools they hold and joblib's pool in the test process end with the
session, and a worker that a test kills takes its pool with it. The test
command runs tests in pytest-xdist's workers: each ends its own."""

import os
import subprocess
import sys
import uuid

import pytest

from marked_processes import RUN_MARK, processes_marked
from study_processes import PACKAGE_ROOT, PROCESS_SECONDS, TESTS_DIR, wait_until
from tarnwick._common import threads

TOP = os.path.dirname(TESTS_DIR)


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the run's processes through /proc")
@pytest.mark.skipif(threads.usable_cores() < 2,
                    reason="on one core a fit's worker runs its library steps on one thread and starts no pool")
@pytest.mark.parametrize("at_once", [[], ["-n", "2"]], ids=["one-process", "xdist-workers"])
def test_the_processes_of_a_test_run_end_with_it(tmp_path, at_once):
    mark = uuid.uuid4().hex
    # A parallel classifier fit leaves a kept worker holding a joblib pool;
    # the next test in that process kills one of its workers.
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *at_once, "--rootdir", TOP,
         "-c", os.path.join(TOP, "pyproject.toml"), os.path.join(TESTS_DIR, "finML", "test_kestrine_fit.py"),
         "-k", "test_a_parallel_fit_of_no_trials_on_an_empty_study_still_runs_one "
               "or test_a_killed_worker_costs_only_its_trial"],
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS * 5,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), MPLBACKEND="Agg",
                 **{RUN_MARK: mark}),
    )
    assert run.returncode == 0 and "2 passed" in run.stdout, run.stdout + run.stderr
    # Joblib's own idle timeout is five minutes: a minute is ample for a clean end.
    wait_until(lambda: processes_marked(RUN_MARK, mark) == [], seconds=60)
