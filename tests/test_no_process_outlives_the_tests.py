"""No process that a test run starts outlives it: the kept workers of its fits,
the joblib pools they hold and joblib's pool in the test process end with the
session, and a worker that a test kills takes its pool with it. The test
command runs tests in pytest-xdist's workers: each ends its own. A run fails
on those left over by its tests, and only on those."""

import contextlib
import os
import signal
import subprocess
import sys
import uuid

import pytest

from marked_processes import RUN_MARK, of_the_package, processes_marked
from study_processes import PACKAGE_ROOT, PROCESS_SECONDS, TESTS_DIR, wait_until
from tarnwick._common import threads
from tarnwick._study import worker_pool
from worker_pools import read_ready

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
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS * 2,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), MPLBACKEND="Agg",
                 **{RUN_MARK: mark}),
    )
    assert run.returncode == 0 and "2 passed" in run.stdout, run.stdout + run.stderr
    # Joblib's own idle timeout is five minutes: a minute is ample for a clean end.
    wait_until(lambda: processes_marked(RUN_MARK, mark) == [], seconds=60)


# Marks the processes of a run that a test starts with the run's check of its
# own: the run's mark would leave the check to the test.
INNER_RUN_MARK = "TARNWICK_TEST_INNER_RUN_MARK"
# A plugin of the run, beside the tests' conftest (its tests lie outside the
# tests' folder): orphan() starts a process by way of a shell that ends at
# once, so that it outlives the run, as a daemon does, holding none of the
# run's output. {wait} is the check's wait for the run's orphans to end.
# The kernel sets a new program's command line and environment as it starts
# it, after the shell may have ended: orphan() returns once they read as the
# orphan's own, else a check at once could find no orphan.
ORPHANING = """
import subprocess
import sys

import pytest

import conftest
from marked_processes import command_line
from study_processes import wait_until

conftest.ORPHAN_SECONDS = {wait}


def orphan(*command):
    shell = subprocess.run(["sh", "-c", '"$@" < /dev/null > /dev/null 2>&1 & echo $!', "sh", *command],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, check=True)
    pid = int(shell.stdout)
    wait_until(lambda: command_line(pid) == " ".join(command))

{plugin}
"""
AS_THE_RUN_STARTS = "def pytest_sessionstart(session):\n    orphan(%s)\n"
A_TEST = "def test_of_the_run():\n    pass\n"
ORPHANING_TEST = "from orphaning import orphan\n\n\ndef test_orphaning_a_sleep():\n    orphan('sleep', '3600')\n"
# A process of the package's kinds, wherever it was started: a stand-in
# whose command line names the fit worker's entry point, or loky's worker.
STAND_IN = "sys.executable, '-c', 'import time; time.sleep(3600)', %r"
# What a fit worker's command line runs (see worker_pool.Worker).
FIT_WORKER = "from tarnwick._study.worker_process import worker_main"


@pytest.fixture
def inner_run_mark():
    """The mark of the processes of the run that the test starts: those left
    are killed as it ends."""
    mark = uuid.uuid4().hex
    yield mark
    for pid in processes_marked(INNER_RUN_MARK, mark):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the run's processes through /proc")
@pytest.mark.parametrize("plugin, tests, environment, reported", [
    (AS_THE_RUN_STARTS % "'sleep', '3600'", A_TEST, {}, None),
    ("@pytest.fixture(scope='session')\ndef server():\n    orphan('sleep', '3600')\n",
     "def test_with_the_server(server):\n    pass\n", {}, None),
    ("", ORPHANING_TEST, {}, "sleep 3600 (started in test_run.py::test_orphaning_a_sleep (call))"),
    ("", ORPHANING_TEST, {"TARNWICK_TEST_LEFTOVER_CHECK": "off"}, None),
    (AS_THE_RUN_STARTS % (STAND_IN % FIT_WORKER), A_TEST, {}, " %s (started in no test)" % FIT_WORKER),
    (AS_THE_RUN_STARTS % (STAND_IN % "joblib.externals.loky.backend.popen_loky_posix"), A_TEST, {},
     " joblib.externals.loky.backend.popen_loky_posix (started in no test)"),
], ids=["a-plugin-as-the-run-starts", "a-session-fixture", "a-test", "a-test-with-the-check-off",
        "a-fit-worker-outside-the-tests", "a-loky-worker-outside-the-tests"])
def test_a_run_fails_on_the_processes_outliving_it_that_its_tests_or_the_package_left(
    tmp_path, inner_run_mark, plugin, tests, environment, reported
):
    # An orphan that the check ignores must not hold it up: its wait of an
    # hour would outlast the cap on the run. An orphan sleeping an hour fails
    # the run after a wait of none.
    (tmp_path / "orphaning.py").write_text(ORPHANING.format(wait=0 if reported else 3600, plugin=plugin))
    (tmp_path / "test_run.py").write_text(tests)
    of_the_outer_run = (RUN_MARK, "PYTEST_CURRENT_TEST", "TARNWICK_TEST_LEFTOVER_CHECK")
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "orphaning", "--rootdir", tmp_path,
         "-c", os.path.join(TOP, "pyproject.toml"), str(tmp_path / "test_run.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS,
        env={**{name: value for name, value in os.environ.items() if name not in of_the_outer_run},
             "PYTHONPATH": os.pathsep.join([str(tmp_path), TESTS_DIR, PACKAGE_ROOT]), "MPLBACKEND": "Agg",
             INNER_RUN_MARK: inner_run_mark, **environment},
    )
    assert "1 passed" in run.stdout, run.stdout + run.stderr
    if reported is None:
        assert run.returncode == 0 and "outlived" not in run.stdout, run.stdout + run.stderr
    else:
        assert run.returncode == 1, run.stdout + run.stderr
        assert "processes of this test run that outlived it: 1" in run.stdout
        assert reported in run.stdout, run.stdout


@pytest.mark.skipif(not os.path.isdir("/proc"), reason="reads the command line through /proc")
def test_a_fit_worker_is_told_for_one_of_the_packages_own_processes():
    # The check knows the package's processes by their command lines: a
    # worker whose entry point was renamed would go unseen.
    worker = worker_pool.Worker()
    try:
        # The kernel sets a new program's command line as it starts it, after
        # the Popen that started it may have returned.
        read_ready(worker)
        assert of_the_package(worker.process.pid)
    finally:
        worker.kill()
