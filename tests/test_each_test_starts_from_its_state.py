"""Each test starts from the process-wide state the tests assume, however the
test run was started and whatever an earlier test left (tests/conftest.py):
run here as a shell runs a background job, with SIGINT ignored, in a pytest
of its own that loads the tests' conftest as a plugin."""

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
