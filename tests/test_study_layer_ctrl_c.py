"""A Ctrl-C that lands anywhere inside the libraries under the study layer
(SQLAlchemy, optuna's storages, sqlite3), in a fresh interpreter, its
KeyboardInterrupt kept (as a notebook keeps the last error): the call ends
by it, the process holds nothing open on the study file, erases it at once,
and fits, predicts and reads results as before.

A press is expected to end the call, its KeyboardInterrupt raised where the
package delivers a held press as a step ends, never inside the libraries
(the hold is seen so, as a closed cursor is seen by a call that another
signal's handler ends inside them). Where it came from another thread (the
heartbeat, a parallel fit's) at the call's very end, it may reach the main
thread only once the call has completed: the statement right after it then
ends by the KeyboardInterrupt. Either way it comes, once; a press lost
(dropped in a finalizer) fails.

Measured on the earlier study layer: a press as SQLAlchemy made its first
loader strategies broke the process until a restart (``AttributeError:
strategy``); a press during a statement left a cursor, held by the kept
error, open on the file, and every erase of the process was refused; a
press while SQLite waited for another process's lock came 26-36 s late;
closing a storage under a beating heartbeat crashed the interpreter; a
Ctrl-C into a 2-job fit left its own trial RUNNING, and its own erase was
refused for the grace period."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from study_processes import PROCESS_SECONDS, finish, start_python
from test_first_use_imports import PRELUDE

# A press at these fractions of the call's calls into the libraries, counted
# in a dry run of the same call. Not at 1.0: a later fit makes a few calls
# fewer or more from one run to the next. A later call is pressed as well
# while SQLAlchemy reads a statement's result (its cursor live): those
# moments are a small share of its calls.
FIRST_CALL_POINTS = (0.25, 0.5, 0.75, 0.9)
LATER_CALL_POINTS = [["libraries", fraction] for fraction in (0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 0.99)]
STATEMENT_POINTS = [["statements", fraction] for fraction in (0.01, 0.1, 0.5, 0.99)]

AFTERWARDS = ("fit", "predict", "results", "erase")

PRESSED = PRELUDE + """
import os
from library_call_presses import (
    STATEMENTS, LibraryCallPresses, delivered_by_the_package, descriptors_on, interrupted, outcome_of, raised_in)
from tarnwick.factors.technical._fitting import study_database_path

kind, jobs, points, interruption = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
factor = Factor("pressed", frame, 1440, [], True)
path = study_database_path(factor)
fit = lambda: factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
calls = {"predict": factor.predict, "results": factor.get_full_backtest_results, "fit": fit,
         "erase": factor.erase_fit_memory}
pressed_with, ending = signal.SIGINT, KeyboardInterrupt
if interruption == "time limit":
    # The caller's own time limit: its handler raises wherever the call is.
    def over_time(signum, frame):
        raise TimeoutError("the caller's time limit")
    signal.signal(signal.SIGALRM, over_time)
    pressed_with, ending = signal.SIGALRM, Exception
presses = {"libraries": LibraryCallPresses(signum=pressed_with),
           "statements": LibraryCallPresses(STATEMENTS, pressed_with)}
presses["rows read"] = presses["statements"]
kept = []

def a_fitted_study():
    if not os.path.exists(path):
        fit()

def counted(afresh, inside="libraries"):
    if afresh:  # as each case finds it: a study of one fit
        factor.erase_fit_memory()
    a_fitted_study()
    counting = presses[inside]
    counting.start()
    calls[kind]()
    counting.stop()
    print(json.dumps({"calls": counting.calls, "orm set-up": counting.orm_set_up_call}), flush=True)
    return counting.rows_read_calls if inside == "rows read" else list(range(1, counting.calls + 1))

def at_fraction(counted_calls, fraction):
    return counted_calls[max(0, round(fraction * len(counted_calls)) - 1)]

if isinstance(points[0], list):
    # Its own dry runs, once the process's first fits are behind it (the
    # first makes a few more calls): it has queried the file before.
    counts = {inside: min(counted(True, inside), counted(True, inside), key=len) for inside in dict(points)}
    points = [[inside, at_fraction(counts[inside], fraction)] for inside, fraction in points]
for point in points:
    if point == "count":
        counted(False)
        continue
    inside, at = point if isinstance(point, list) else ("libraries", point)
    a_fitted_study()
    ended_by = len(kept)
    outcome = {"at": point, "where": interrupted(calls[kind], presses[inside], at, kept, ending)}
    outcome.update(pressed=presses[inside].pressed_at, descriptors=descriptors_on(path),
                   **{"pressed in the main thread": presses[inside].pressed_in_main_thread})
    raised = [raised_in(error) for error in kept[ended_by:]]
    outcome["library frames"] = [frames for _, frames in raised if frames]
    outcome["delivered by the package"] = [delivered_by_the_package(innermost) for innermost, _ in raised]
    outcome["erase"] = outcome_of(factor.erase_fit_memory)
    outcome["erased"] = not os.path.exists(path)
    if outcome["descriptors"] or not outcome["erased"]:
        print(json.dumps(outcome), flush=True)
        break  # the file held open: a fit would wait out the lock timeout
    for name in ("fit", "predict", "results", "erase"):
        outcome["then " + name] = outcome_of(calls[name])
    print(json.dumps(outcome), flush=True)
"""


@pytest.fixture(scope="module")
def fitted_study(tmp_path_factory):
    """A folder holding the factor's study file, fitted by another process."""
    folder = tmp_path_factory.mktemp("fitted")
    finish(start_python(PRELUDE + 'Factor("pressed", frame, 1440, [], True).fit(n_trials_to_estimate_params=2)\n',
                        folder))
    return folder


def copy_of(fitted_study, folder):
    shutil.copytree(fitted_study, folder)
    return folder


def start_pressed(folder, kind, points, jobs=1, interruption="ctrl-c"):
    return start_python(PRESSED, folder, args=(kind, str(jobs), json.dumps(points), interruption))


def lines_of(process):
    return [json.loads(line) for line in finish(process).splitlines()]


def assert_working(outcome):
    assert outcome["pressed"] is not None, outcome  # the call reached the point
    assert outcome["descriptors"] == 0, outcome
    assert outcome["erase"] == "ok" and outcome["erased"], outcome
    assert all(outcome["then " + name] == "ok" for name in AFTERWARDS), outcome


def assert_interrupted_and_working(outcome):
    assert len(outcome["where"]) == 1, outcome  # its KeyboardInterrupt came, once
    # Raised where the package delivers a held press as its step ends, never
    # inside the libraries; one pressed from another thread reaches the main
    # thread wherever it is, outside them too.
    assert outcome["library frames"] == [], outcome
    if outcome["pressed in the main thread"]:
        assert outcome["delivered by the package"] == [True], outcome
    assert_working(outcome)


@pytest.mark.parametrize("kind", ["predict", "results", "fit"])
def test_a_ctrl_c_inside_the_libraries_in_a_first_call_leaves_the_process_working(fitted_study, tmp_path, kind):
    # The process's first queries: a study file fitted elsewhere, opened.
    (dry,) = lines_of(start_pressed(copy_of(fitted_study, tmp_path / "dry"), kind, ["count"]))
    assert dry["orm set-up"] is not None, dry
    points = ["orm"] + [max(1, round(fraction * dry["calls"])) for fraction in FIRST_CALL_POINTS]
    processes = [start_pressed(copy_of(fitted_study, tmp_path / str(n)), kind, [at]) for n, at in enumerate(points)]
    outcomes = [lines_of(process) for process in processes]
    for (outcome,) in outcomes:
        assert_interrupted_and_working(outcome)


# An erase reads the file through sqlite3 alone.
@pytest.mark.parametrize("kind, jobs, points", [
    ("fit", 1, LATER_CALL_POINTS + STATEMENT_POINTS), ("fit", 2, LATER_CALL_POINTS + STATEMENT_POINTS),
    ("erase", 1, LATER_CALL_POINTS),
], ids=["fit", "fit-2-jobs", "erase"])
def test_a_ctrl_c_inside_the_libraries_in_a_later_call_leaves_the_process_working(tmp_path, kind, jobs, points):
    lines = lines_of(start_pressed(tmp_path, kind, points, jobs))
    dry_runs = 2 * len({inside for inside, _ in points})
    dry, outcomes = lines[:dry_runs], lines[dry_runs:]
    for outcome in outcomes:
        assert_interrupted_and_working(outcome)
    assert len(outcomes) == len(points), dry


# A later fit ended by the caller's own time limit (a SIGALRM handler that
# raises), which no step holds back, as SQLAlchemy reads a statement's rows:
# unless the connection closed its cursors itself, the cursor, held by the
# kept error, kept the file open and the erase was refused (measured: 52 of
# a later fit's 738 calls into cursor.py, every one of them reading rows,
# the first reads among them).
ROWS_READ_POINTS = [["rows read", fraction] for fraction in (0.01, 0.5, 1.0)]


def test_a_later_fit_ended_inside_the_libraries_by_another_signal_leaves_nothing_open(tmp_path):
    lines = lines_of(start_pressed(tmp_path, "fit", ROWS_READ_POINTS, interruption="time limit"))
    dry, outcomes = lines[:2], lines[2:]
    for outcome in outcomes:
        assert_working(outcome)
    assert len(outcomes) == len(ROWS_READ_POINTS), dry


# Rounds of a Ctrl-C into a 2-job fit, then at once the process's own erase.
# The points are spread over its calls into the libraries on a log scale:
# the opening of the study and the first trials' asks lie in its first
# thousand calls of some thirty thousand.
ROUNDS_OF_TWO_JOB_FITS = 30
TWO_JOB_FITS_ERASED = PRELUDE + """
import os
from library_call_presses import LibraryCallPresses, interrupted, outcome_of
from tarnwick.factors.technical._fitting import study_database_path

rounds = int(sys.argv[1])
factor = Factor("pressed", frame, 1440, [], True)
path = study_database_path(factor)
fit = lambda: factor.fit(n_trials_to_estimate_params=4, n_jobs=2)
presses = LibraryCallPresses()
kept = []
fit()
presses.start()
fit()
presses.stop()
calls = presses.calls
for number in range(1, rounds + 1):
    if not os.path.exists(path):
        fit()
    where = interrupted(fit, presses, max(1, round(0.99 * calls ** (number / rounds))), kept)
    erase = outcome_of(factor.erase_fit_memory)
    print(json.dumps({"round": number, "where": where, "erase": erase, "erased": not os.path.exists(path)}),
          flush=True)
"""


def test_a_ctrl_c_into_a_two_job_fit_leaves_no_trial_of_its_own_in_the_way_of_its_erase(tmp_path):
    outcomes = lines_of(start_python(TWO_JOB_FITS_ERASED, tmp_path, args=(str(ROUNDS_OF_TWO_JOB_FITS),)))
    assert len(outcomes) == ROUNDS_OF_TWO_JOB_FITS
    for outcome in outcomes:
        assert outcome["where"] and outcome["erase"] == "ok" and outcome["erased"], outcome


# A storage whose connections are closed by the main thread while another
# thread records heartbeats through it, round after round; the beating
# thread closes what it was left as it ends.
CLOSING_ROUNDS = 200
CLOSED_UNDER_BEATS = """
import os, sys, threading
import optuna
from library_call_presses import descriptors_on
from tarnwick._study import storage as study_storage
from tarnwick._study.opened_connections import OpenedConnections

path = os.path.abspath("beating.db")
with study_storage.open_study_storage(path) as storage:
    study = optuna.create_study(study_name="beating", storage=storage)
    trial_id = study.ask()._trial_id
for round in range(int(sys.argv[1])):
    connections = OpenedConnections()
    storage = study_storage.new_fit_storage(path, connections)
    beats, stop = [], threading.Event()

    def beat():
        while not stop.is_set():
            try:
                storage.record_heartbeat(trial_id)
                beats.append(1)
            except Exception:  # closed under it
                pass
        close_this_thread = getattr(connections, "close_this_thread", None)
        if close_this_thread is not None:
            close_this_thread()

    thread = threading.Thread(target=beat)
    thread.start()
    while len(beats) < 1 + round % 5 and thread.is_alive():
        pass
    if round % 2:
        connections.close_all()
    else:
        study_storage.close_connections(storage)
    stop.set()
    thread.join()
    assert descriptors_on(path) == 0, "round %d left the file open" % round
print("closed", flush=True)
"""


def test_closing_a_storage_under_a_beating_heartbeat_never_crashes_and_leaves_nothing_open(tmp_path):
    process = start_python(CLOSED_UNDER_BEATS, tmp_path, args=(str(CLOSING_ROUNDS),))
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    # A crash of the interpreter shows as a signal's negative status.
    assert (process.returncode, out) == (0, "closed\n"), err[-3000:]


# Another process holds the study file's write lock (BEGIN IMMEDIATE) for up
# to HOLD_SECONDS, or until the fitting process says it was interrupted; then
# it rolls back.
HOLD_SECONDS = 40
LOCK_HOLDER = """
import os, sqlite3, sys, time
database, released_by, hold_seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
holder = sqlite3.connect(database, isolation_level=None)
holder.execute("BEGIN IMMEDIATE")
print("held", flush=True)
deadline = time.monotonic() + hold_seconds
while not os.path.exists(released_by) and time.monotonic() < deadline:
    time.sleep(0.05)
holder.execute("ROLLBACK")
holder.close()
"""
# The press comes this long into the fit, while the fit is inside the
# libraries (waiting for the lock: a fit of the study takes a fraction of it).
PRESS_AFTER_SECONDS = 4
# A press held over a storage operation ends a lock wait within about a second.
INTERRUPT_SECONDS = 2
FIT_BESIDE_A_LOCK = PRELUDE + """
import os, sqlite3, time
from library_call_presses import LIBRARY_FOLDERS, descriptors_on, outcome_of
from tarnwick.factors.technical._fitting import study_database_path

released_by, press_after, wait_seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
factor = Factor("pressed", frame, 1440, [], True)
path = study_database_path(factor)
main = threading.main_thread().ident
times, fit_ended, kept = {}, threading.Event(), []

def inside_the_libraries():
    frame = sys._current_frames().get(main)
    while frame is not None:
        if any(folder in frame.f_code.co_filename for folder in LIBRARY_FOLDERS):
            return True
        frame = frame.f_back
    return False

def press():
    while not fit_ended.wait(0.05):
        if time.monotonic() - times["fit"] >= press_after and inside_the_libraries():
            times["press"] = time.monotonic()
            signal.pthread_kill(main, signal.SIGINT)
            return

presser = threading.Thread(target=press)
times["fit"] = time.monotonic()
presser.start()
try:
    factor.fit(n_trials_to_estimate_params=2)
    outcome = {"fit": "ok"}
except KeyboardInterrupt as error:
    kept.append(error)
    outcome = {"fit": "KeyboardInterrupt", "after press": time.monotonic() - times.get("press", float("nan"))}
except Exception as error:
    outcome = {"fit": "%s: %s" % (type(error).__name__, error)}
fit_ended.set()
presser.join()
open(released_by, "w").close()
outcome["descriptors"] = descriptors_on(path)
# Once the holder has rolled back and closed, the file's lock is free.
waiting = sqlite3.connect(path, timeout=wait_seconds, isolation_level=None)
waiting.execute("BEGIN IMMEDIATE")
waiting.execute("ROLLBACK")
waiting.close()
outcome["then results"] = outcome_of(factor.get_full_backtest_results)
outcome["then fit"] = outcome_of(lambda: factor.fit(n_trials_to_estimate_params=2))
outcome["then predict"] = outcome_of(factor.predict)
outcome["then erase"] = outcome_of(factor.erase_fit_memory)
print(json.dumps(outcome), flush=True)
"""


# Timed: the KeyboardInterrupt within INTERRUPT_SECONDS of the press.
@pytest.mark.serial
def test_a_ctrl_c_while_a_fit_waits_for_another_process_lock_ends_the_fit_at_once(fitted_study, tmp_path):
    folder = copy_of(fitted_study, tmp_path / "study")
    (path,) = [str(folder / name) for name in os.listdir(folder)]
    released_by = str(tmp_path / "interrupted")
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, path, released_by, str(HOLD_SECONDS)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        (outcome,) = lines_of(start_python(
            FIT_BESIDE_A_LOCK, folder, args=(released_by, str(PRESS_AFTER_SECONDS), str(PROCESS_SECONDS))))
        assert outcome["fit"] == "KeyboardInterrupt", outcome
        assert outcome["after press"] < INTERRUPT_SECONDS, outcome
        assert outcome["descriptors"] == 0, outcome
        # The file as the holder left it, whole: read, fitted, erased.
        assert all(outcome["then " + name] == "ok" for name in AFTERWARDS), outcome
        assert holder.wait(timeout=PROCESS_SECONDS) == 0
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()
