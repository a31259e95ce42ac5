"""Each test starts from the process-wide state the tests assume, however the
test run was started and whatever an earlier test left (tests/conftest.py):
run here as a shell runs a background job, with SIGINT ignored, in a pytest
of its own that loads the tests' conftest as a plugin. A test that hangs
fails by its time limit, naming itself, and the next one starts all the
same."""

import os
import signal
import subprocess
import sys

from study_processes import PROCESS_SECONDS, TESTS_DIR

TOP = os.path.dirname(TESTS_DIR)
# In file order: the first two leave the state changed, the last two look.
CASES = '''
import logging, signal

import tarnwick  # sets up the package logger

def logger_state():
    logger = logging.getLogger(" ")
    return logger.disabled, logger.propagate, logger.level, list(logger.handlers)

AS_THE_PACKAGE_SET_IT = logger_state()

def test_a_press_raises():
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

def test_one_that_leaves_the_logger_changed():
    logger = logging.getLogger(" ")
    logger.disabled, logger.propagate = True, False
    logger.setLevel(logging.CRITICAL)
    logger.addHandler(logging.NullHandler())

def test_one_that_leaves_its_own_sigint_handler():
    signal.signal(signal.SIGINT, signal.SIG_IGN)

def test_the_next_one_finds_the_logger_as_the_package_set_it():
    assert logger_state() == AS_THE_PACKAGE_SET_IT

def test_the_next_one_finds_a_press_raising():
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
'''


def test_a_run_started_with_ctrl_c_ignored_gives_each_test_the_state_it_assumes(tmp_path):
    (tmp_path / "test_cases.py").write_text(CASES)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
         "--rootdir", str(tmp_path), str(tmp_path / "test_cases.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, TOP])),
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert "5 passed" in run.stdout


# In file order: the first hangs for good, having left a call inside a shared
# filter in a thread and taken the lock of those filters; the second takes
# one of its own. Without the time limit the run hung on the first, and
# without the put-back the second waited on the lock.
HANGING = '''
import threading
import warnings

from tarnwick._common import warnings_ignored as warnings_ignored_module
from tarnwick._common.warnings_ignored import warnings_ignored

def test_one_that_hangs():
    inside = threading.Event()

    def call():
        with warnings_ignored(UserWarning):
            inside.set()
            threading.Event().wait()

    threading.Thread(target=call, daemon=True).start()
    inside.wait()
    warnings_ignored_module._lock.acquire()
    threading.Event().wait()

def test_the_next_one_finds_no_shared_filter_held():
    with warnings_ignored(UserWarning):
        pass
    with warnings.catch_warnings(record=True) as shown:
        warnings.warn("the user's own", UserWarning)
    assert len(shown) == 1
'''


def test_a_test_that_hangs_fails_by_its_time_limit_naming_itself_and_the_next_one_starts_as_ever(tmp_path):
    (tmp_path / "test_cases.py").write_text(HANGING)
    # The project's settings (the time limit's method), with a limit of a few seconds.
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rf", "-c", os.path.join(TOP, "pyproject.toml"), "-p", "conftest",
         "--timeout", "5", "--rootdir", str(tmp_path), str(tmp_path / "test_cases.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, TOP])),
    )
    failed = [line for line in run.stdout.splitlines() if line.startswith("FAILED")]
    assert len(failed) == 1 and "test_cases.py::test_one_that_hangs" in failed[0] and "Timeout" in failed[0], (
        run.stdout[-3000:] + run.stderr[-3000:])
    assert run.returncode == 1 and "1 failed, 1 passed" in run.stdout, run.stdout[-3000:]
