"""The test command (scripts/run-tests.sh) runs every one of its pytest steps,
whichever failed before, and fails at the end naming each step that failed.
Run here in a copy of the clone's scripts whose set-up does nothing and
whose pytest answers each step with the exit status the case gives it."""

import os
import shutil
import subprocess
import sys

import pytest

from study_processes import PROCESS_SECONDS, TESTS_DIR

TOP = os.path.dirname(TESTS_DIR)
STEPS = (
    "the study tests on optuna's public storage, at once",
    "the study tests on optuna's public storage, one at a time",
    "the tests, at once",
    "the serial and cores tests, one at a time",
)
# Records its arguments, then exits with the status of its turn in STUB_STATUSES.
STUB_PYTEST = """#!/bin/sh
printf '%s\\n' "$*" >> "$STUB_LOG"
turn=$(wc -l < "$STUB_LOG")
set -- $STUB_STATUSES
eval "exit \\${$turn}"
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
