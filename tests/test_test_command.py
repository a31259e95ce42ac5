"""The test command (scripts/run-tests.sh) runs every one of its pytest steps,
whichever failed before, and fails at the end naming each step that failed;
a Ctrl-C stops it after the step it interrupts. Run here in a copy of the
clone's scripts whose set-up does nothing and whose pytest answers each step
with the exit status the case gives it. Its pytest, with the project's
settings, gives each test a time limit."""

import ast
import os
import shutil
import signal
import subprocess
import sys

import pytest

from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from study_processes import PROCESS_SECONDS, TESTS_DIR, wait_until

TOP = os.path.dirname(TESTS_DIR)
STEPS = (
    "the study tests on optuna's public storage, at once",
    "the study tests on optuna's public storage, one at a time",
    "the tests, at once",
    "the serial and cores tests, one at a time",
)
# Records its arguments, then exits with the status of its turn in STUB_STATUSES.
# A turn of "ctrl-c" says it runs (a file beside the log), waits for the
# press, then exits as pytest does when interrupted.
STUB_PYTEST = """#!/bin/sh
printf '%s\\n' "$*" >> "$STUB_LOG"
turn=$(wc -l < "$STUB_LOG")
set -- $STUB_STATUSES
eval "status=\\${$turn}"
if [ "$status" = ctrl-c ]; then
  : > "$STUB_LOG.running"
  while [ ! -e "$STUB_LOG.pressed" ]; do sleep 0.05; done
  exit 2
fi
exit "$status"
"""


@pytest.fixture
def clone_with_stub_pytest(tmp_path):
    """A folder laid out as the clone for the test command: its scripts, a
    set-up that does nothing, and .venv's python and a stub pytest."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(os.path.join(TOP, "scripts", "run-tests.sh"), tmp_path / "scripts")
    (tmp_path / "scripts" / "setup.sh").write_text("exit 0\n")
    bin_dir = tmp_path / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    os.symlink(sys.executable, bin_dir / "python")
    (bin_dir / "pytest").write_text(STUB_PYTEST)
    (bin_dir / "pytest").chmod(0o755)
    return tmp_path


@pytest.mark.skipif(shutil.which("bash") is None, reason="the test command is a bash script")
@pytest.mark.parametrize("args, statuses, returncode, failed", [
    ((), (0, 0, 0, 0), 0, []),
    ((), (1, 0, 0, 0), 1, [STEPS[0] + " (pytest exit status 1)"]),
    ((), (0, 2, 0, 1), 1, [STEPS[1] + " (pytest exit status 2)", STEPS[3] + " (pytest exit status 1)"]),
    ((), (0, 0, 5, 0), 1, [STEPS[2] + " (no test selected)"]),
    (("tests/test_one.py",), (3,), 3, []),
], ids=["all-pass", "the-first-fails", "two-fail", "one-selects-none", "one-file"])
def test_the_test_command_runs_every_step_and_names_those_that_failed(
    clone_with_stub_pytest, args, statuses, returncode, failed
):
    log = clone_with_stub_pytest / "pytest-runs"
    run = subprocess.run(
        ["bash", str(clone_with_stub_pytest / "scripts" / "run-tests.sh"), *args],
        capture_output=True, text=True, timeout=PROCESS_SECONDS,
        env=dict(os.environ, STUB_LOG=str(log), STUB_STATUSES=" ".join(map(str, statuses))),
    )
    assert run.returncode == returncode, run.stdout + run.stderr
    assert len(log.read_text().splitlines()) == len(statuses), run.stderr
    if failed:
        assert "FAILED: %d of the 4 test steps run:\n" % len(failed) in run.stderr
        assert [line.strip() for line in run.stderr.split("test steps run:\n", 1)[1].splitlines()] == failed
    else:
        assert "FAILED" not in run.stderr


@pytest.mark.skipif(shutil.which("bash") is None, reason="the test command is a bash script")
@pytest.mark.parametrize("statuses, failed_before", [
    (("ctrl-c",), []),
    ((1, 0, "ctrl-c"), [STEPS[0] + " (pytest exit status 1)"]),
], ids=["the-first-step", "the-third-step-after-a-failure"])
def test_a_ctrl_c_stops_the_test_command_after_the_step_it_interrupts(clone_with_stub_pytest, statuses, failed_before):
    log = clone_with_stub_pytest / "pytest-runs"
    running, pressed = log.with_name(log.name + ".running"), log.with_name(log.name + ".pressed")
    # The shell must start with SIGINT at its default to trap it, whatever this process inherited.
    with ctrl_c_raising_keyboard_interrupt():
        command = subprocess.Popen(
            ["bash", str(clone_with_stub_pytest / "scripts" / "run-tests.sh")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, STUB_LOG=str(log), STUB_STATUSES=" ".join(map(str, statuses))),
        )
    try:
        wait_until(lambda: running.exists() or command.poll() is not None, seconds=PROCESS_SECONDS)
        assert command.poll() is None, command.communicate()
        # Ctrl-C in a terminal reaches the shell and its pytest: pytest ends its step, as the stub does once pressed.
        command.send_signal(signal.SIGINT)
    finally:
        pressed.touch()  # the stub ends, whatever failed above
        out, err = command.communicate(timeout=PROCESS_SECONDS)
    assert command.returncode == 130, out + err
    interrupted = STEPS[len(statuses) - 1]
    assert "INTERRUPTED during %s: the test steps after it did not run\n" % interrupted in err
    assert len(log.read_text().splitlines()) == len(statuses), err  # no step after it ran
    if failed_before:
        assert [line.strip() for line in err.split("test steps run:\n", 1)[1].splitlines()] == failed_before
    else:
        assert "FAILED" not in err


# Run by the test command's pytest: what a test finds on its process's SIGALRM
# timer (the time limit's signal method arms it as each test starts).
TIME_LIMIT_PROBE = '''
import pathlib
import signal

def test_its_time_limit():
    seconds_left, _ = signal.getitimer(signal.ITIMER_REAL)
    handled = signal.getsignal(signal.SIGALRM) not in (signal.SIG_DFL, signal.SIG_IGN, None)
    pathlib.Path(__file__).with_name("limit").write_text(repr((seconds_left, handled)))
'''


@pytest.mark.parametrize("at_once", [[], ["-n", "2"]], ids=["one-process", "xdist-workers"])
def test_the_test_commands_pytest_gives_each_test_a_time_limit(tmp_path, at_once):
    # The project's settings alone, as the test command's pytest reads them.
    env = {name: value for name, value in os.environ.items() if name not in ("PYTEST_TIMEOUT", "PYTEST_ADDOPTS")}
    (tmp_path / "test_probe.py").write_text(TIME_LIMIT_PROBE)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", *at_once, "-c", os.path.join(TOP, "pyproject.toml"),
         "--rootdir", str(tmp_path), str(tmp_path / "test_probe.py")],
        cwd=tmp_path, capture_output=True, text=True, timeout=PROCESS_SECONDS, env=env,
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    seconds_left, handled = ast.literal_eval((tmp_path / "limit").read_text())
    assert seconds_left > 0 and handled, "a test of the test command runs without a time limit"
    # Above the waits tests time themselves, which fail first, saying what they waited for.
    assert seconds_left > PROCESS_SECONDS
