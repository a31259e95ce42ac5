"""A fit paused past the grace period (Ctrl-Z, a debugger, a suspended
machine) while another fit of the study sweeps its stale trials, a draw
that takes longer than the grace period, and a fitting process paused longer
than its idle workers wait between fits: real processes on one study file.

The paused fit is stopped (SIGSTOP) inside a trial, at a gate, and continued
(SIGCONT) once the other fit has run to its end; it must finish its own fit,
warning that the result of the swept trial is not recorded. A trial whose
draw is held at a gate beats all the while, so another fit's sweep keeps it.
"""

import datetime
import glob
import os
import re
import signal
import sqlite3
import time

import pytest
from optuna.trial import TrialState

import fitting_doubles
from study_processes import PROCESS_SECONDS, STEM, load, start_python, wait_until
from tarnwick._study import heartbeat, storage_choice

DATABASE = STEM + ".db"
# Short enough to wait out, in the processes' own environment.
SHORT_GRACE_SECONDS = 2
# Beats every 5 seconds: a live trial is kept unless its heartbeat thread
# stalls some 25 seconds.
DRAW_TEST_GRACE_SECONDS = 30

GATED_FIT = "from fitting_doubles import GatedDoubleFactor\nGatedDoubleFactor().fit(%d, %d)\n"
# A parallel fit's workers ready before it starts: no trial of it is scored in the fitting process.
READY_WORKERS = "from worker_pools import ready_workers\nready_workers(%d)\n"
SWEEPING_FIT = "from fitting_doubles import DoubleFactor\nDoubleFactor().fit(1)\n"
SWEPT_WARNING = re.compile(r"TRIAL (\d+) WAS MARKED FAIL BY ANOTHER FIT OF THE STUDY")


@pytest.fixture(autouse=True)
def _in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def processes():
    """The processes a test starts; any left running when it ends is killed."""
    started = []
    yield started
    for process in started:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.communicate()


def gated_fit(n_trials, n_jobs):
    return (READY_WORKERS % n_jobs if n_jobs > 1 else "") + GATED_FIT % (n_trials, n_jobs)


def read(query, parameters=()):
    connection = sqlite3.connect(DATABASE)
    try:
        return connection.execute(query, parameters).fetchall()
    finally:
        connection.close()


def running_trial_numbers():
    return sorted(number for (number,) in read("SELECT number FROM trials WHERE state = 'RUNNING'"))


def holds_the_write_lock() -> bool:
    connection = sqlite3.connect(DATABASE, timeout=0)
    try:
        connection.execute("BEGIN IMMEDIATE")
        connection.rollback()
        return False
    except sqlite3.OperationalError as error:
        if "locked" not in str(error):
            raise
        return True
    finally:
        connection.close()


def every_thread_stopped(pid) -> bool:
    states = []
    for stat in glob.glob("/proc/%d/task/*/stat" % pid):
        with open(stat) as file:
            states.append(file.read().rpartition(")")[2].split()[0])
    return bool(states) and all(state in ("T", "t") for state in states)


def pause(process):
    """Stop the process at a moment it holds no write lock on the file: a
    stopped writer would keep every other process of the file waiting."""
    while True:
        os.kill(process.pid, signal.SIGSTOP)
        wait_until(lambda: every_thread_stopped(process.pid))
        if not holds_the_write_lock():
            return
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(0.01)  # a retry, not a race: the next stop is checked again


def wait_out_the_grace_period(grace):
    """Until every running trial's last beat (its start, before a first beat)
    is more than the grace period old on the file's own clock."""
    fresh = (
        "SELECT count(*) FROM trials t LEFT JOIN trial_heartbeats h ON h.trial_id = t.trial_id"
        " WHERE t.state = 'RUNNING' AND julianday(coalesce(h.heartbeat, t.datetime_start)) > julianday('now', ?)"
    )
    wait_until(lambda: read(fresh, ("-%d seconds" % (grace + 1),)) == [(0,)], PROCESS_SECONDS)


def finish_with_log(process):
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    assert process.returncode == 0, err[-3000:]
    return err


def open_gate(gate):
    open(gate + ".open", "w").close()


def assert_file_sound():
    assert read("PRAGMA integrity_check") == [("ok",)]
    assert running_trial_numbers() == []


@pytest.mark.parametrize("n_trials, n_jobs", [(3, 1), (6, 2)], ids=["serial", "workers"])
def test_a_fit_paused_past_the_grace_period_finishes_after_another_fit_failed_its_trial(
    tmp_path, processes, n_trials, n_jobs
):
    grace = {heartbeat.GRACE_PERIOD_VARIABLE: str(SHORT_GRACE_SECONDS)}
    open(fitting_doubles.WALK_GATE, "w").close()
    paused = start_python(gated_fit(n_trials, n_jobs), tmp_path, **grace)
    processes.append(paused)
    try:
        wait_until(lambda: os.path.exists(fitting_doubles.WALK_GATE + ".reached"), PROCESS_SECONDS)
        pause(paused)
        held = running_trial_numbers()
        assert held
        wait_out_the_grace_period(SHORT_GRACE_SECONDS)
        finish_with_log(start_python(SWEEPING_FIT, tmp_path, **grace))
        states = {t.number: t.state for t in load().trials}
        assert {states[number] for number in held} == {TrialState.FAIL}
    finally:
        os.kill(paused.pid, signal.SIGCONT)
        open_gate(fitting_doubles.WALK_GATE)
    log = finish_with_log(paused)
    trials = load().trials
    # optuna's public storage reads a trial's state before it takes the write
    # lock: a tell stopped between the two still records its trial COMPLETE
    # over the sweep's FAIL (a true result). Our own storage reads it under
    # the lock, so there every swept trial stays failed.
    told_before_the_sweep = [t.number for t in trials if t.number in held and t.state == TrialState.COMPLETE]
    if storage_choice._fast_path_refusal() is None:
        assert told_before_the_sweep == []
    swept = [number for number in held if number not in told_before_the_sweep]
    assert sorted(int(number) for number in SWEPT_WARNING.findall(log)) == swept
    assert "ITS RESULT IS NOT RECORDED" in log
    assert len(trials) == n_trials + 1
    assert [t.number for t in trials if t.state == TrialState.FAIL] == swept
    assert_file_sound()


def back_date(trial_id, seconds):
    """Make the file say the trial started, and last beat, that long ago."""
    then = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    stamp = then.strftime("%Y-%m-%d %H:%M:%S.%f")
    connection = sqlite3.connect(DATABASE)
    try:
        with connection:
            connection.execute("UPDATE trials SET datetime_start = ? WHERE trial_id = ?", (stamp, trial_id))
            connection.execute("UPDATE trial_heartbeats SET heartbeat = ? WHERE trial_id = ?", (stamp, trial_id))
    finally:
        connection.close()


@pytest.mark.parametrize("n_jobs", [1, 2], ids=["serial", "workers"])
def test_a_trial_beats_while_its_parameters_are_drawn(tmp_path, processes, n_jobs):
    grace = {heartbeat.GRACE_PERIOD_VARIABLE: str(DRAW_TEST_GRACE_SECONDS)}
    open(fitting_doubles.DRAW_GATE, "w").close()
    drawing = start_python(gated_fit(2, n_jobs), tmp_path, **grace)
    processes.append(drawing)
    try:
        wait_until(lambda: os.path.exists(fitting_doubles.DRAW_GATE + ".reached"), PROCESS_SECONDS)
        [(trial_id,)] = read("SELECT trial_id FROM trials WHERE state = 'RUNNING'")
        # The draw has lasted longer than the grace period, as far as the file
        # tells; a beat newer than that can only come from the drawing process.
        back_date(trial_id, 10 * DRAW_TEST_GRACE_SECONDS)
        beat_since = (
            "SELECT count(*) FROM trial_heartbeats WHERE trial_id = ? AND julianday(heartbeat) > julianday('now', ?)"
        )
        wait_until(lambda: read(beat_since, (trial_id, "-%d seconds" % DRAW_TEST_GRACE_SECONDS)) == [(1,)])
        finish_with_log(start_python(SWEEPING_FIT, tmp_path, **grace))
        assert [t.state for t in load().trials] == [TrialState.RUNNING, TrialState.COMPLETE]
    finally:
        open_gate(fitting_doubles.DRAW_GATE)
    log = finish_with_log(drawing)
    assert "BY ANOTHER FIT" not in log
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 3
    assert_file_sound()


# A superscript two is a digit to str.isdigit(); a value past the largest
# accepted would overflow the sweep's time arithmetic. A far longer value is
# shown cut (tests/test_common.py).
@pytest.mark.parametrize("text", ["1", "0", "-5", "2.5", "soon", "\u00b2", "100000000000000000000"])
def test_a_grace_period_setting_that_is_no_whole_number_of_seconds_of_at_least_two_is_refused(monkeypatch, text):
    monkeypatch.setenv(heartbeat.GRACE_PERIOD_VARIABLE, text)
    with pytest.raises(ValueError, match="TARNWICK_HEARTBEAT_GRACE_SECONDS must be a whole number of seconds of at "
                       "least 2, got %r" % text):
        heartbeat._grace_period_seconds()


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as file:
            return file.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


# Workers start as fresh interpreters: a shorter idle exit reaches them
# through a sitecustomize on their path, imported before anything else. It
# shortens every idle wait but a worker's first, for its first job, which
# the fit sends once it has read that the worker is ready.
SHORT_IDLE_EXIT_SECONDS = 1
SHORTER_IDLE_EXIT = '''
from multiprocessing.connection import Connection

import tarnwick._study.worker_process as worker_process

real_poll = Connection.poll
idle_waits = []


def poll(self, timeout=0.0):
    if timeout is not None and timeout == worker_process.IDLE_EXIT_SECONDS:
        idle_waits.append(timeout)
        if len(idle_waits) > 1:
            timeout = %d
    return real_poll(self, timeout)


Connection.poll = poll
'''


def test_a_fitting_process_paused_longer_than_the_idle_exit_keeps_its_workers_and_their_trials(
    tmp_path, processes
):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(SHORTER_IDLE_EXIT % SHORT_IDLE_EXIT_SECONDS)
    walks = tmp_path / "walks"
    fitting = start_python(
        READY_WORKERS % 2 + "from fitting_doubles import SlowDoubleFactor\nSlowDoubleFactor().fit(16, 2)\n", tmp_path,
        paths=[str(hooks)],
        **{fitting_doubles.WALK_SECONDS_VARIABLE: "0.05", fitting_doubles.PID_FILE_VARIABLE: str(walks)},
    )
    processes.append(fitting)

    def workers_seen():
        return set(walks.read_text().split()) if walks.exists() else set()

    try:
        wait_until(lambda: len(workers_seen()) == 2, PROCESS_SECONDS)
        pause(fitting)
        # The workers run what they hold, reply and wait; wait well past the
        # idle exit (a worker that left would have gone by then).
        pids = [int(pid) for pid in workers_seen()]
        deadline = time.monotonic() + 10 * SHORT_IDLE_EXIT_SECONDS
        while time.monotonic() < deadline and not all(process_gone(pid) for pid in pids):
            time.sleep(0.1)
    finally:
        os.kill(fitting.pid, signal.SIGCONT)
    log = finish_with_log(fitting)
    assert "LOST" not in log
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 16
    # The same two workers ran every trial.
    assert workers_seen() == {str(pid) for pid in pids}
    assert_file_sound()
