"""A new study file appears whole or not at all: a process or thread reading
the factor's results beside the first fit of a study finds no file, or a
whole study, never one "cut off"; an erase never removes the file while a
fit makes it or puts it in place; a maker killed anywhere leaves nothing that
reads as the study, and what it left aside is cleared by the next fit or
erase in the folder; a Ctrl-C while a fit completes a file cut off by an
earlier version leaves it as it was or whole. So too where the file system
has no hard links (vfat, exFAT, some network shares), with or without a
rename that never replaces: the maker's refused calls stand in for one.

Made table by table in place, with no connection held between the steps, a
new file was read as "cut off" hundreds of times per first fit, and an erase
landing between the steps removed it under the fit ("disk I/O error")."""

import collections
import json
import math
import os
import signal
import sqlite3
import subprocess
import threading

import numpy as np
import pytest
from optuna.trial import TrialState

import fitting_doubles
from cut_off_study_files import CUT_OFF_WITH_TABLES
from file_systems_without_links import FILE_SYSTEMS, HARD_LINKS, NEITHER, on_file_system, refuse_calls
from fitting_doubles import DoubleFactor
from study_processes import PROCESS_SECONDS, STEM, STUDY, finish, finish_step_by_step, load, start_python, wait_until
from tarnwick._study import read_attempts, reading, study_file_state
from tarnwick._study.study_file_making import live_makers

STUDY_FILE = STEM + ".db"
# How the name of a study file made aside begins, until it is put in place.
ASIDE_PREFIX = ".tarnwick-new-study-"
# The answers of a read beside a fit that is making the file: none there
# yet, or a whole study whose first trial has not ended.
ABSENT_OR_WHOLE = ("No fit file", "holds no completed trial")
# What a read says of a file its live maker is still making in place once
# the read's wait has run out (a maker stopped, or slowed down a lot).
BEING_MADE = "is being made by a process of this machine that has not yet written the whole study (PID "


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def answer_of(call):
    """"ok", or the error, with paths in the working directory made relative."""
    try:
        call()
        return "ok"
    except Exception as error:
        return "%s: %s" % (type(error).__name__, str(error).replace(os.getcwd() + os.sep, ""))


def reads_as_absent_or_whole(answer):
    return answer == "ok" or any(text in answer for text in ABSENT_OR_WHOLE)


def names_set_aside(directory="."):
    return sorted(name for name in os.listdir(directory) if name.startswith(ASIDE_PREFIX))


# For the scripts below: calls into sqlite3 (its connect, and its connections'
# and cursors' methods), as a profile hook sees them: where a fit is held, cut
# or pressed.
SQLITE3_CALLS = """
import sqlite3

def into_sqlite3(event, arg):
    return event == "c_call" and (
        arg is sqlite3.connect or isinstance(getattr(arg, "__self__", None), (sqlite3.Connection, sqlite3.Cursor))
    )
"""


# --------------------------------------------------------------------------- readers beside the first fit


ROUNDS = 8
# A round in each folder named on a line of its input: reads the factor's
# results until told to stop, and erases the file after each read that finds
# it there until told to stop erasing; leaves each distinct answer of the
# reads and of the erases, and how often it came, in answers.json. The
# erases come while the fit beside it makes the file or waits at the gate of
# its first walk (opened once the erases have stopped). One process for
# every round: its imports are paid once.
READER_AND_ERASER = """
import json, logging, os, sys
logging.disable(logging.CRITICAL)
from fitting_doubles import DoubleFactor

def tally(answers, call):
    try:
        call()
        answer = "ok"
    except Exception as error:
        answer = "%s: %s" % (type(error).__name__, error)
    answers[answer] = answers.get(answer, 0) + 1

for folder in sys.stdin:
    os.chdir(folder.rstrip("\\n"))
    factor, reads, erases = DoubleFactor(), {}, {}
    while not os.path.exists("stop"):
        tally(reads, factor.get_full_backtest_results)
        open("reading", "w").close()
        if os.path.exists("no-more-erases"):
            open("erases-ended", "w").close()
        elif os.path.exists(STUDY_FILE):
            tally(erases, factor.erase_fit_memory)
            open("erased", "w").close()
    with open("answers.part", "w") as file:
        json.dump({"reads": reads, "erases": erases}, file)
    os.rename("answers.part", "answers.json")
""".replace("STUDY_FILE", repr(STUDY_FILE))
# A first fit in each folder named on a line of its input, each in a process
# forked from this one (which has imported the package, once); leaves the
# fit's best parameters in fitted.json, and ends at the first fit that fails.
FITTERS = """
import json, os, sys, traceback
from fitting_doubles import GatedDoubleFactor

for folder in sys.stdin:
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(folder.rstrip("\\n"))
            factor = GatedDoubleFactor()
            factor.fit(3)
            factor.get_full_backtest_results()
            with open("fitted.part", "w") as file:
                json.dump(factor._factor_best_params_dict, file)
            os.rename("fitted.part", "fitted.json")
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    if os.waitpid(pid, 0)[1] != 0:
        sys.exit("the fit in %s failed" % folder)
"""


def start_round(process, directory):
    process.stdin.write("%s\n" % directory)
    process.stdin.flush()


def one_round_beside_a_first_fit(directory, reader, fitters):
    """The answers of the reads and erases beside one first fit in the
    directory, and the fit's best parameters."""
    open(directory / fitting_doubles.WALK_GATE, "w").close()
    start_round(reader, directory)
    try:
        wait_until(lambda: (directory / "reading").exists() or reader.poll() is not None, PROCESS_SECONDS)
        start_round(fitters, directory)
        wait_until(lambda: reader.poll() is not None or fitters.poll() is not None or (
            (directory / "erased").exists() and (directory / (fitting_doubles.WALK_GATE + ".reached")).exists()
        ), PROCESS_SECONDS)
        open(directory / "no-more-erases", "w").close()
        wait_until(lambda: (directory / "erases-ended").exists() or reader.poll() is not None, PROCESS_SECONDS)
    finally:
        open(directory / (fitting_doubles.WALK_GATE + ".open"), "w").close()
        try:
            wait_until(lambda: (directory / "fitted.json").exists() or fitters.poll() is not None, PROCESS_SECONDS)
        finally:
            open(directory / "stop", "w").close()
            wait_until(lambda: (directory / "answers.json").exists() or reader.poll() is not None, PROCESS_SECONDS)
    return json.loads((directory / "answers.json").read_text()), json.loads((directory / "fitted.json").read_text())


def finish_rounds(process, *others):
    """Each process, told that no round follows (its input ends), ended."""
    try:
        _, err = process.communicate("", timeout=PROCESS_SECONDS)
        assert process.returncode == 0, err[-3000:]
    finally:
        if others:
            finish_rounds(*others)


@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
def test_a_process_reading_and_erasing_beside_a_first_fit_never_finds_it_cut_off(tmp_path, file_system):
    outcomes, rounds = [], []
    reader = start_python(READER_AND_ERASER, tmp_path, stdin=subprocess.PIPE)
    fitters = start_python(on_file_system(file_system, FITTERS), tmp_path, stdin=subprocess.PIPE)
    try:
        for number in range(ROUNDS):
            directory = tmp_path / ("round-%d" % number)
            directory.mkdir()
            outcomes.append(one_round_beside_a_first_fit(directory, reader, fitters))
    finally:
        finish_rounds(reader, fitters)
    for number, (answers, best_params) in enumerate(outcomes):
        os.chdir(tmp_path / ("round-%d" % number))
        trials = load().trials
        rounds.append({
            "other answers": {
                a: n for a, n in answers["reads"].items() if not reads_as_absent_or_whole(a) and BEING_MADE not in a
            },
            # Each came while the fit made or used the file: refused, never through.
            "erases through": answers["erases"].get("ok", 0),
            "file kept": os.path.exists(STUDY_FILE),
            "fit whole": [t.state for t in trials] == [TrialState.COMPLETE] * 3
            and best_params == load().best_trial.params,
        })
    assert rounds == [{"other answers": {}, "erases through": 0, "file kept": True, "fit whole": True}] * ROUNDS


# Holds a first fit at the first call into sqlite3 that finds the study file
# there with no descriptor of this process open on it (between two steps of
# its making, or once it is in place and before the fit's own connections
# open), until told to go on; "held" says it is held.
HOLD_WHERE_THE_FILE_IS_NOT_OPEN = SQLITE3_CALLS + """
import os, sys, time
path = os.path.abspath(STUDY_FILE)
held = []
parent = os.getppid()

def descriptors_on(path):
    target = os.stat(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            status = os.stat("/proc/self/fd/" + fd)
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
        count += (status.st_dev, status.st_ino) == (target.st_dev, target.st_ino)
    return count

def hold(frame, event, arg):
    if not held and into_sqlite3(event, arg) and os.path.exists(path) and not descriptors_on(path):
        held.append(True)
        open("held", "w").close()
        # A test that ended without its word leaves no child waiting for ever.
        while not os.path.exists("go-on") and os.getppid() == parent:
            time.sleep(0.05)
""".replace("STUDY_FILE", repr(STUDY_FILE))
# A first fit held so, then its results read.
HELD_WHILE_PUT_IN_PLACE = HOLD_WHERE_THE_FILE_IS_NOT_OPEN + """
from fitting_doubles import DoubleFactor
factor = DoubleFactor()
sys.setprofile(hold)
factor.fit(2)
sys.setprofile(None)
factor.get_full_backtest_results()
print(len(held))
"""


def every_thread_stopped(pid):
    states = []
    for stat in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, stat)) as file:
                states.append(file.read().rpartition(")")[2].split()[0])
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
    return bool(states) and all(state in ("T", "t") for state in states)


@pytest.mark.parametrize("file_system", FILE_SYSTEMS)
def test_an_erase_while_a_first_fit_puts_the_file_in_place_is_refused_naming_the_stopped_maker(
    tmp_path, monkeypatch, file_system
):
    # How long a read waits for a maker making the file in place.
    monkeypatch.setattr(read_attempts, "READ_BUDGET_SECONDS", 0.5)
    fitting = start_python(on_file_system(file_system, HELD_WHILE_PUT_IN_PLACE), tmp_path)
    try:
        wait_until(lambda: (tmp_path / "held").exists() or fitting.poll() is not None, PROCESS_SECONDS)
        # Stopped there (Ctrl-Z, a debugger): the fit answers nothing meanwhile.
        fitting.send_signal(signal.SIGSTOP)
        try:
            wait_until(lambda: fitting.poll() is not None or every_thread_stopped(fitting.pid), PROCESS_SECONDS)
            erase = answer_of(DoubleFactor().erase_fit_memory)
            read = answer_of(DoubleFactor().get_full_backtest_results)
            kept = os.path.exists(STUDY_FILE)
        finally:
            fitting.send_signal(signal.SIGCONT)
    finally:
        open("go-on", "w").close()
        out = finish(fitting)
    assert (out.split(), "refused" if erase != "ok" else erase, kept) == (["1"], "refused", True), erase
    assert "A PROCESS OF THIS MACHINE IS MAKING IT AND HAS NOT OPENED IT YET (PID %d: " % fitting.pid in erase, erase
    if file_system == NEITHER:  # made in place
        assert BEING_MADE + "%d: " % fitting.pid in read, read
    else:
        assert reads_as_absent_or_whole(read), read
    assert len(load().trials) == 2


# A first fit whose file is made in place (no hard links, no rename that
# never replaces), held so between two steps of its making; once made, its
# trial waits at the gate of its first walk (when the gate is set).
HELD_WHILE_MADE_IN_PLACE = on_file_system(NEITHER, HOLD_WHERE_THE_FILE_IS_NOT_OPEN + """
from fitting_doubles import GatedDoubleFactor
sys.setprofile(hold)
GatedDoubleFactor().fit(1)
sys.setprofile(None)
print(len(held))
""")
# What a read says of the study once made, its first trial not ended.
WHOLE_WITHOUT_TRIALS = "ValueError: The study file %s holds no completed trial of the study %s" % (STUDY_FILE, STUDY)


def _the_maker_goes_on_while_the_read_waits(making, looks):
    # Told to go on as the read looks a third time: twice it found the file
    # unmade and the maker at work, and it waits for it.
    if sum(bool(makers) for makers in looks) == 2:
        open("go-on", "w").close()


def _the_maker_ends_between_a_read_and_its_look(making, looks):
    # The read has found the file unmade; the maker then makes it and ends
    # before the read looks for it.
    if not looks:
        open("go-on", "w").close()
        wait_until(lambda: os.path.exists(fitting_doubles.WALK_GATE + ".reached") or making.poll() is not None,
                   PROCESS_SECONDS)


@pytest.mark.parametrize("goes_on", [_the_maker_goes_on_while_the_read_waits,
                                     _the_maker_ends_between_a_read_and_its_look],
                         ids=["while-the-read-waits", "between-a-read-and-its-look"])
def test_a_read_beside_a_maker_making_the_file_in_place_reads_it_once_made(tmp_path, monkeypatch, goes_on):
    # The read's wait outlasts any maker the test lets go on.
    monkeypatch.setattr(read_attempts, "READ_BUDGET_SECONDS", PROCESS_SECONDS)
    open(fitting_doubles.WALK_GATE, "w").close()
    making = start_python(HELD_WHILE_MADE_IN_PLACE, tmp_path)
    looks = []  # the makers each of the read's looks found

    def look_for_makers(database_path):
        goes_on(making, looks)
        looks.append(live_makers(database_path))
        return looks[-1]

    try:
        wait_until(lambda: os.path.exists("held") or making.poll() is not None, PROCESS_SECONDS)
        monkeypatch.setattr(reading, "live_makers", look_for_makers)
        read = answer_of(DoubleFactor().get_full_backtest_results)
    finally:
        open("go-on", "w").close()
        open(fitting_doubles.WALK_GATE + ".open", "w").close()
        out = finish(making)
    assert out.split() == ["1"]
    assert read == WHOLE_WITHOUT_TRIALS, (read, looks)
    if goes_on is _the_maker_goes_on_while_the_read_waits:
        assert looks[:2] == [[making.pid]] * 2, looks
    else:
        assert looks == [[]], looks


READER_THREADS = 3
THREAD_ROUNDS = 8


# Threads of the maker's own process see its lock too: made in place.
@pytest.mark.parametrize("file_system", [HARD_LINKS, NEITHER])
def test_threads_reading_beside_a_first_fit_in_another_thread_never_find_it_cut_off(
    tmp_path, monkeypatch, file_system
):
    refuse_calls(file_system, monkeypatch.setattr)
    answers, fits = collections.Counter(), []
    for number in range(THREAD_ROUNDS):
        (tmp_path / str(number)).mkdir()
        os.chdir(tmp_path / str(number))
        done = threading.Event()

        def read():
            factor = DoubleFactor()
            while not done.is_set():
                answers[answer_of(factor.get_full_backtest_results)] += 1

        def fit():
            try:
                fits.append(answer_of(lambda: DoubleFactor().fit(2)))
            finally:
                done.set()

        threads = [threading.Thread(target=read) for _ in range(READER_THREADS)] + [threading.Thread(target=fit)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert fits == ["ok"] * THREAD_ROUNDS
    assert {
        answer: n for answer, n in answers.items() if not reads_as_absent_or_whole(answer) and BEING_MADE not in answer
    } == {}


# --------------------------------------------------------------------------- makers killed



# Forks a first fit into each folder named in argv, killed (SIGKILL, by
# itself) at its k-th call into sqlite3 on the main thread, and prints a line
# as each ends; the first, never killed, prints its count of calls (how far
# k may go). Forked from one process that has imported the study layer, so
# that the imports are paid once.
KILLED_AT_THE_KTH_SQLITE3_CALL = SQLITE3_CALLS + """
import os, signal, sys
from fitting_doubles import DoubleFactor
from tarnwick._study import erasing, reading, runner, storage

def fit_killed_at(k):
    calls = 0
    def count(frame, event, arg):
        nonlocal calls
        if into_sqlite3(event, arg):
            calls += 1
            if calls == k:
                os.kill(os.getpid(), signal.SIGKILL)
    sys.setprofile(count)
    DoubleFactor().fit(2)
    sys.setprofile(None)
    return calls

for folder, k in zip(sys.argv[1::2], sys.argv[2::2]):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.chdir(folder)
        calls = fit_killed_at(int(k))
        os.write(write_end, b"%d" % calls)
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as counted:
        calls = counted.read().decode()
    _, status = os.waitpid(pid, 0)
    print(calls if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else "killed %d" % os.WTERMSIG(status),
          flush=True)
"""
KILLS = 16


def kill_points(rng, calls):
    """KILLS calls among the first fit's ``calls``, spread on a log scale:
    densest at the start, where the file is made."""
    return sorted({int(k) for k in np.exp(rng.uniform(0.0, math.log(calls), KILLS))})


def fits_killed(tmp_path, rng):
    """Folders where a first fit was killed, each at a point of its own."""
    counted = tmp_path / "counted"
    counted.mkdir()
    lines, _ = finish_step_by_step(
        start_python(KILLED_AT_THE_KTH_SQLITE3_CALL, tmp_path, args=(str(counted), "0")), 1
    )
    points = kill_points(rng, int(lines[0]))
    folders = [tmp_path / ("killed-at-%d" % k) for k in points]
    for folder in folders:
        folder.mkdir()
    args = [str(item) for folder, k in zip(folders, points) for item in (folder, k)]
    lines, _ = finish_step_by_step(start_python(KILLED_AT_THE_KTH_SQLITE3_CALL, tmp_path, args=args), len(points))
    assert lines == ["killed %d" % signal.SIGKILL] * len(points), lines
    return folders


def trials_in(directory):
    """The trials in the directory's study file, 0 without one, read on a
    connection that writes nothing and leaves no side files."""
    if not os.path.exists(directory / STUDY_FILE):
        return 0
    connection = sqlite3.connect(directory / STUDY_FILE)
    try:
        connection.execute("PRAGMA query_only = ON")
        return connection.execute("SELECT count(*) FROM trials").fetchone()[0]
    except sqlite3.OperationalError:  # no such table
        return 0
    finally:
        connection.close()


@pytest.mark.parametrize("then", ["fit", "erase"])
def test_a_maker_killed_anywhere_leaves_nothing_read_as_the_study_and_nothing_that_piles_up(tmp_path, rng, then):
    left, set_aside = {}, []
    for folder in fits_killed(tmp_path, rng):
        os.chdir(folder)
        set_aside += names_set_aside()
        answer = answer_of(DoubleFactor().get_full_backtest_results)
        before = trials_in(folder)
        if then == "fit":
            outcome = answer_of(lambda: DoubleFactor().fit(1))
            # A new study, or the killed fit's own once it was in place.
            whole = outcome == "ok" and trials_in(folder) == before + 1
            expected_names = [STUDY_FILE]
        else:
            outcome = answer_of(DoubleFactor().erase_fit_memory)
            # Killed in its trial, once the file was in place: the trial beats
            # for a while yet, rightly keeping the file.
            kept = "WITH A RECENT HEARTBEAT" in outcome and before > 0
            whole = outcome == "ok" or kept
            expected_names = [STUDY_FILE] if kept else []
        left[folder.name] = {
            "read": answer if not reads_as_absent_or_whole(answer) else "absent or whole",
            "then": "ok" if whole else outcome,
            "names": sorted(os.listdir(folder)) == expected_names or sorted(os.listdir(folder)),
        }
    assert left == {name: {"read": "absent or whole", "then": "ok", "names": True} for name in left}
    # Most kill points fall while the file is made aside: its clearing was tried.
    assert set_aside


# --------------------------------------------------------------------------- completing a file cut off


# Makes a cut-off file and presses Ctrl-C at the k-th call into sqlite3 of the
# fit that completes it, for PRESSES values of k spread over the calls of an
# unpressed fit (densest at its start, where the file is completed); prints,
# for each k, the file's contents before and after, what a read says, and how
# the next fit and its results went.
PRESSES = 16
PRESSED_WHILE_COMPLETED = SQLITE3_CALLS + """
import json, logging, os, signal, sys
import numpy
import cut_off_study_files
from fitting_doubles import DoubleFactor
from study_processes import STEM

make = getattr(cut_off_study_files, sys.argv[1])
signal.signal(signal.SIGINT, signal.default_int_handler)
logging.disable(logging.CRITICAL)
path = STEM + ".db"
calls = {"at": 0, "seen": 0}

def press(frame, event, arg):
    if into_sqlite3(event, arg):
        calls["seen"] += 1
        if calls["seen"] == calls["at"]:
            signal.raise_signal(signal.SIGINT)

def contents():
    # Read on a connection of its own, never through the package.
    if not os.path.exists(path):
        return None
    connection = sqlite3.connect(path)
    try:
        connection.execute("PRAGMA query_only = ON")
        tables = sorted(r[0] for r in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
        return {t: connection.execute("SELECT count(*) FROM %s" % t).fetchone()[0] for t in tables}
    finally:
        connection.close()

from library_call_presses import outcome_of

def fit_pressed_at(k):
    # The cut-off file's contents, and whether its fit was interrupted.
    make(path)
    cut_off = contents()
    calls.update(at=k, seen=0)
    sys.setprofile(press)
    try:
        DoubleFactor().fit(1)
        return cut_off, False
    except KeyboardInterrupt:
        return cut_off, True
    finally:
        sys.setprofile(None)

def clear():
    for name in os.listdir("."):
        os.remove(name)

fit_pressed_at(0)
clear()
for k in sorted({int(round(k)) for k in numpy.geomspace(1, calls["seen"], int(sys.argv[2]))}):
    cut_off, interrupted = fit_pressed_at(k)
    print(json.dumps({
        "k": k, "interrupted": interrupted, "cut off": cut_off, "after": contents(),
        "read": outcome_of(DoubleFactor().get_full_backtest_results),
        "next fit": outcome_of(lambda: (DoubleFactor().fit(1), DoubleFactor().get_full_backtest_results())),
    }), flush=True)
    clear()
"""


def whole_study(rows):
    """Whether the file's tables and their rows are every study table, its
    version stamps and one study: read here, not by the package's own check."""
    if rows is None:
        return False
    return (set(study_file_state.STUDY_TABLES) <= set(rows)
            and all(rows[table] for table in study_file_state.VERSION_TABLES) and rows["studies"] == 1)


@pytest.mark.parametrize("make", CUT_OFF_WITH_TABLES)
def test_a_ctrl_c_while_a_fit_completes_a_cut_off_file_leaves_it_as_it_was_or_whole(tmp_path, make):
    pressing = start_python(PRESSED_WHILE_COMPLETED, tmp_path, args=(make.__name__, str(PRESSES)))
    # A line per press, each awaited on its own.
    first, rest = finish_step_by_step(pressing, 1)
    outcomes = [json.loads(line) for line in first + rest.splitlines()]
    assert sum(outcome["interrupted"] for outcome in outcomes) >= 3, outcomes
    for outcome in outcomes:
        # Untouched (its tables and rows), absent, or whole: never half-way.
        assert outcome["after"] in (outcome["cut off"], None) or whole_study(outcome["after"]), outcome
        assert "is not a study file" not in outcome["read"], outcome
        if outcome["after"] != outcome["cut off"]:
            assert reads_as_absent_or_whole(outcome["read"]), outcome
        assert outcome["next fit"] == "ok", outcome
