"""The worker processes of parallel fits, from one fit to the next in a
process: Ctrl-C pressed twice during a fit (as in a notebook, a few
milliseconds apart, the second landing anywhere, the fit's clean-up too),
a kept worker whose idle exit comes just as the next fit sends it work, and
fits in two threads at once, Ctrl-C in the main thread's join() of the other
included. Either way every fit works, loses no trial, and leaves none
RUNNING.

Every case starts workers of its own (they carry its environment) and ends
them."""

import contextlib
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from optuna.trial import TrialState

import fitting_doubles
from ctrl_c_presses import ctrl_c_in_join, dropping_ctrl_c_in_finalizers, interrupted_at_its_first_call
from fitting_doubles import DoubleFactor, GatedDoubleFactor, InterruptedWalkDoubleFactor, SlowDoubleFactor
from study_processes import PACKAGE_ROOT, STUDY, TESTS_DIR, load, wait_until
from tarnwick._study import trial_dispatch, worker_pool
from worker_pools import ready_workers

N_JOBS = 2
NEXT_FIT_TRIALS = 4
# Past this, an interrupt that never came gives up waiting: the test fails on its states.
INTERRUPT_SECONDS = 60

pytestmark = pytest.mark.usefixtures("own_workers_in_tmp_dir")


def lost_warnings(caplog):
    return [r.getMessage() for r in caplog.records if "THEIR WORKER PROCESS DIED" in r.getMessage()]


def assert_the_next_fit_works(caplog):
    before = len(load().trials)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        SlowDoubleFactor().fit(NEXT_FIT_TRIALS, N_JOBS)
    trials = load().trials
    assert [t.state for t in trials if t.state == TrialState.RUNNING] == []
    assert [t.state for t in trials[before:]] == [TrialState.COMPLETE] * NEXT_FIT_TRIALS
    assert lost_warnings(caplog) == []


# --------------------------------------------------------------------------- Ctrl-C twice


def interrupted_twice(call, ready, gap_seconds):
    """``call`` in this (the main) thread while another thread presses
    Ctrl-C: once ``ready()`` holds, and again ``gap_seconds`` after the first
    was raised. Both are caught, wherever they land."""
    main = threading.main_thread().ident
    raised = []
    first_raised = threading.Event()

    def on_ctrl_c(signum, frame):
        raised.append(signum)
        first_raised.set()
        raise KeyboardInterrupt

    def press():
        deadline = time.monotonic() + INTERRUPT_SECONDS
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.005)
        signal.pthread_kill(main, signal.SIGINT)
        first_raised.wait(INTERRUPT_SECONDS)
        time.sleep(gap_seconds)
        signal.pthread_kill(main, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    previous_unraisable_hook = sys.unraisablehook
    sys.unraisablehook = dropping_ctrl_c_in_finalizers(previous_unraisable_hook)
    presser = threading.Thread(target=press)
    presser.start()
    try:
        try:
            call()
        finally:
            # The second may come once the call has ended.
            while len(raised) < 2:
                try:
                    time.sleep(0.001)
                except KeyboardInterrupt:
                    pass
    except KeyboardInterrupt:
        pass
    finally:
        presser.join()
        signal.signal(signal.SIGINT, previous)
        sys.unraisablehook = previous_unraisable_hook
    assert len(raised) == 2


@pytest.mark.parametrize("gap_ms", [0, 2, 5, 10, 20, 30])
def test_ctrl_c_twice_during_a_parallel_fit_leaves_the_next_fit_working(tmp_path, monkeypatch, caplog, gap_ms):
    walks = tmp_path / "walks"
    monkeypatch.setenv(fitting_doubles.WALK_SECONDS_VARIABLE, "0.02")
    monkeypatch.setenv(fitting_doubles.PID_FILE_VARIABLE, str(walks))

    def trials_in_flight():
        # Each worker has run a trial and holds the next ones.
        return walks.exists() and len(walks.read_text().split()) >= 2 * N_JOBS

    ready_workers(N_JOBS)  # the trials in flight are the workers'
    interrupted_twice(lambda: SlowDoubleFactor().fit(200, N_JOBS), trials_in_flight, gap_ms / 1000)
    assert_the_next_fit_works(caplog)


@pytest.mark.parametrize("failing", ["every worker", "the first worker"])
def test_an_error_as_the_heartbeat_kills_an_ended_fits_workers_is_a_warning(monkeypatch, caplog, failing):
    # A second Ctrl-C cuts short the fit's own kill of its workers; the kill
    # that its heartbeat thread runs after the fit's end waits in vain, for
    # every worker or for one.
    ready_workers(N_JOBS)  # the trials go to them, and the first one raises KeyboardInterrupt there
    kept = list(worker_pool.POOL.workers)
    failing_pids = {worker.process.pid for worker in (kept if failing == "every worker" else kept[:1])}
    real_kill = worker_pool.Worker.kill

    def kill_that_waits_in_vain(worker, *grace):
        if worker.process.pid not in failing_pids:
            return real_kill(worker, *grace)
        raise subprocess.TimeoutExpired("python", 5)

    thread_errors, excepthook = [], threading.excepthook
    threading.excepthook = thread_errors.append
    try:
        with monkeypatch.context() as patch:
            patch.setattr(worker_pool.POOL, "kill_claimed", interrupted_at_its_first_call(worker_pool.POOL.kill_claimed))
            patch.setattr(worker_pool.Worker, "kill", kill_that_waits_in_vain)
            with caplog.at_level(logging.INFO), pytest.raises(KeyboardInterrupt):
                InterruptedWalkDoubleFactor().fit(NEXT_FIT_TRIALS, N_JOBS)
    finally:
        threading.excepthook = excepthook
    assert thread_errors == []
    warnings = [r for r in caplog.records if "KILLING ITS WORKER PROCESSES" in r.getMessage()]
    assert [(r.name, r.levelname) for r in warnings] == [(" ", "WARNING")]
    assert "FAILED WITH TimeoutExpired" in caplog.text
    # Each failed kill is named; the others went through all the same.
    assert all("%d (TimeoutExpired)" % pid in warnings[0].getMessage() for pid in failing_pids)
    assert all(worker.process.poll() is not None for worker in kept if worker.process.pid not in failing_pids)
    # The workers left are the next fit's to kill.
    left = list(worker_pool.POOL.workers)
    assert {worker.process.pid for worker in left} == failing_pids and not any(worker.resting for worker in left)
    assert_the_next_fit_works(caplog)
    assert all(worker.process.poll() is not None for worker in left)


# --------------------------------------------------------------------------- log level


def trial_lines(text):
    return [line for line in text.splitlines() if "TRIAL NUM" in line]


def test_the_workers_log_at_the_level_the_package_logger_has_as_each_fit_starts(capfd, package_logger):
    # Started here, the workers write to this test's standard error; every
    # trial goes to them.
    ready_workers(N_JOBS)
    kept = {worker.process.pid for worker in worker_pool.POOL.workers}
    for level, lines_per_trial in ((logging.WARNING, 0), (logging.INFO, 2)):
        package_logger.setLevel(level)
        capfd.readouterr()
        DoubleFactor().fit(NEXT_FIT_TRIALS, N_JOBS)
        assert trial_dispatch.LAST_FIT.trials_here == 0
        assert len(trial_lines(capfd.readouterr().err)) == lines_per_trial * NEXT_FIT_TRIALS
    assert {worker.process.pid for worker in worker_pool.POOL.workers} == kept


# --------------------------------------------------------------------------- idle exit


# Sits in the workers' path as sitecustomize, imported before anything else:
# a worker's second idle wait (the one after its first fit) ends as timed out
# at the chosen moment, and a worker that left lingers until GONE_GATE exists,
# as an interpreter's own ending takes a while after its connection closed.
IDLE_EXIT_AT_A_MOMENT = '''
import os
import time
from multiprocessing.connection import Connection

import tarnwick._study.worker_process as worker_process

MOMENT = %(moment)r
LEFT = %(left)r
GONE_GATE = %(gate)r
HOLD_SECONDS = 1.0
idle_waits = []
real_poll = Connection.poll


def poll(self, timeout=0.0):
    if timeout is None or timeout != worker_process.IDLE_EXIT_SECONDS:
        return real_poll(self, timeout)
    idle_waits.append(timeout)
    if len(idle_waits) == 1:
        return real_poll(self, timeout)  # its start: the first job is on its way
    if MOMENT == "as the next job comes":
        real_poll(self, None)
        time.sleep(HOLD_SECONDS)  # the job's trials come too, unread
    return False


Connection.poll = poll
real_main = worker_process.worker_main


def lingering_main(*args):
    real_main(*args)
    with open(LEFT, "a") as file:
        file.write("%%d\\n" %% os.getpid())
    while not os.path.exists(GONE_GATE):
        time.sleep(0.05)


worker_process.worker_main = lingering_main
'''


@pytest.mark.parametrize("moment", ["just before the next job", "as the next job comes"])
def test_a_kept_worker_whose_idle_exit_meets_the_next_fit_is_replaced_and_costs_no_trial(
    tmp_path, monkeypatch, caplog, moment
):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    left, gate = tmp_path / "left", tmp_path / "gone"
    (hooks / "sitecustomize.py").write_text(
        IDLE_EXIT_AT_A_MOMENT % {"moment": moment, "left": str(left), "gate": str(gate)}
    )
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(hooks), TESTS_DIR, PACKAGE_ROOT]))
    monkeypatch.setenv(fitting_doubles.WALK_SECONDS_VARIABLE, "0.02")
    try:
        # Each takes its first fit's job, and rests after it.
        ready_workers(N_JOBS)
        SlowDoubleFactor().fit(NEXT_FIT_TRIALS, N_JOBS)
        kept = {worker.process.pid for worker in worker_pool.POOL.workers}
        if moment == "just before the next job":
            # Both have closed their end, and their processes are still there.
            wait_until(lambda: left.exists() and set(map(int, left.read_text().split())) == kept)
        assert_the_next_fit_works(caplog)
        assert kept.isdisjoint(worker.process.pid for worker in worker_pool.POOL.workers)
    finally:
        gate.touch()


def test_a_worker_gone_by_its_idle_exit_is_known_so_past_its_word_that_it_was_ready(tmp_path, monkeypatch):
    # A kept worker whose word that it was ready no fit read: the word that
    # it left comes after it.
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text("import tarnwick._study.worker_process as worker_process\nworker_process.IDLE_EXIT_SECONDS = 0\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(hooks), TESTS_DIR, PACKAGE_ROOT]))
    worker = worker_pool.Worker()
    try:
        worker.process.wait(INTERRUPT_SECONDS)
        assert worker.said_idle_exit()
    finally:
        worker.kill()


# --------------------------------------------------------------------------- fits in two threads


@contextlib.contextmanager
def gated_fit_in_a_thread(tmp_path):
    """The first universe fitted in parallel in a thread of its own, one
    trial held at the walk gate for the length of the block. Yields the
    thread and the fit's outcome; the fit's end is known from the fit (after
    a Ctrl-C in join() the thread no longer tells it, on Python 3.11)."""
    (tmp_path / fitting_doubles.WALK_GATE).touch()
    outcome = {}
    fit_ended = threading.Event()

    def fit_the_first():
        try:
            GatedDoubleFactor(universe_name="first").fit(NEXT_FIT_TRIALS, N_JOBS)
            outcome["first"] = "fitted"
        except BaseException as error:  # noqa: BLE001 - the test fails on it
            outcome["first"] = error
        finally:
            fit_ended.set()

    fitting = threading.Thread(target=fit_the_first)
    fitting.start()
    try:
        wait_until(lambda: (tmp_path / (fitting_doubles.WALK_GATE + ".reached")).exists())
        yield fitting, outcome
    finally:
        (tmp_path / (fitting_doubles.WALK_GATE + ".open")).touch()
        fit_ended.wait(INTERRUPT_SECONDS)


def test_parallel_fits_in_two_threads_at_once_each_keep_their_workers(tmp_path, caplog):
    # A notebook fitting two universes side by side: the second fit starts
    # while a worker of the first holds a trial at the walk gate.
    first, second = "first_1440_sharpe_0.9_" + STUDY, "second_1440_sharpe_0.9_" + STUDY
    for universe in ("first", "second"):
        DoubleFactor(universe_name=universe).fit(1)  # else a trial runs in the fitting process
    ready_workers(2 * N_JOBS)  # both fits' trials go to workers
    with caplog.at_level(logging.INFO):
        with gated_fit_in_a_thread(tmp_path) as (_, outcome):
            DoubleFactor(universe_name="second").fit(NEXT_FIT_TRIALS, N_JOBS)
    assert outcome == {"first": "fitted"}
    for stem in (first, second):
        assert [t.state for t in load(stem).trials] == [TrialState.COMPLETE] * (1 + NEXT_FIT_TRIALS)
    assert lost_warnings(caplog) == []


@pytest.mark.parametrize("next_universe", ["second", "first"], ids=["another factor", "the same factor"])
def test_a_ctrl_c_in_join_leaves_the_fitting_threads_fit_to_end_cleanly(tmp_path, caplog, next_universe):
    # The notebook's main thread waits for the fitting thread; Ctrl-C lands in
    # its join, and it fits in parallel itself while the thread's fit goes on.
    first = "first_1440_sharpe_0.9_" + STUDY
    for universe in ("first", "second"):
        DoubleFactor(universe_name=universe).fit(1)  # else a trial runs in the fitting process
    ready_workers(2 * N_JOBS)  # both fits' trials go to workers
    with caplog.at_level(logging.INFO):
        with gated_fit_in_a_thread(tmp_path) as (fitting, outcome):
            ctrl_c_in_join(fitting)
            DoubleFactor(universe_name=next_universe).fit(NEXT_FIT_TRIALS, N_JOBS)
    assert outcome == {"first": "fitted"}
    states = [t.state for t in load(first).trials]
    assert TrialState.FAIL not in states and TrialState.RUNNING not in states
    assert lost_warnings(caplog) == []
