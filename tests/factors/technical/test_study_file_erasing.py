"""Erasing the factor's study file beside other erasers and after a killed
fit: two processes erasing one file at once both end with the outcome's log
line, a file removed meanwhile by a process that does not take turns counts
as erased, an erase that waits too long for another eraser, or for any lock on
the folder, names the process and says which it is (or that it may be
either, to another user, who cannot see which), a child forked
during an erase keeps no turn after the eraser is killed, and a refusal
for trials that still beat says when they stop counting.

Every process here is real and bounded in time."""

import contextlib
import datetime
import json
import logging
import os
import re
import signal
import sqlite3
import subprocess

import pytest

from fitting_doubles import DoubleFactor
from study_processes import (
    PROCESS_SECONDS, STEM, another_user, finish, run_as_another_user, shared_directory,  # noqa: F401 (a fixture)
    start_python,
)
from tarnwick._study import erasing, reading
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting

FILE_NAME = STEM + ".db"
REMOVED = "FIT FILE: " + FILE_NAME + " SUCCESSFULLY REMOVED FROM MEMORY"
NOT_THERE = "FIT FILE: " + FILE_NAME + " DOES NOT EXIT IN MEMORY, FILE MISPECIFIED OR PREVIOUSLY REMOVED"


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


# --------------------------------------------------------------------------- two erasers at once

# One notebook's erase per round: it says "ready", waits for "go", erases and
# prints what it logged, or the error it raised. Its erase may be slowed, as
# on a loaded machine, where the other erase then always overlaps it: in the
# read of the file (its connection open) or in the search for its holders.
ERASER = (
    "import json, logging, sys, time\n"
    "from fitting_doubles import DoubleFactor\n"
    "from tarnwick._common.logs import PACKAGE_LOGGER_NAME\n"
    "from tarnwick._study import erasing, reading\n"
    "def slowed(step):\n"
    "    def slow(*args):\n"
    "        time.sleep(0.05)\n"
    "        return step(*args)\n"
    "    return slow\n"
    "if sys.argv[1] == 'read':\n"
    "    reading._live_trials = slowed(reading._live_trials)\n"
    "if sys.argv[1] == 'scan':\n"
    "    erasing.processes_holding = slowed(erasing.processes_holding)\n"
    "logged = []\n"
    "class Kept(logging.Handler):\n"
    "    def emit(self, record):\n"
    "        logged.append(record.getMessage())\n"
    "logging.getLogger(PACKAGE_LOGGER_NAME).addHandler(Kept())\n"
    "factor = DoubleFactor()\n"
    "while True:\n"
    "    print('ready', flush=True)\n"
    "    if sys.stdin.readline() != 'go\\n':\n"
    "        break\n"
    "    del logged[:]\n"
    "    try:\n"
    "        factor.erase_fit_memory()\n"
    "        print(json.dumps(logged), flush=True)\n"
    "    except Exception as error:\n"
    "        print(json.dumps(['raised %r' % error]), flush=True)\n"
)
# On d659e7a most rounds failed on 8 cores, one in 40 on one core unslowed,
# and every slowed round on any.
ROUNDS = 20


def an_idle_study_file(template):
    """The fitted study file again, written through SQLite, no connection left on it."""
    with contextlib.closing(sqlite3.connect(template)) as source, \
            contextlib.closing(sqlite3.connect(FILE_NAME)) as target:
        source.backup(target)


@pytest.mark.parametrize("slowed", ["nothing", "read", "scan"])
def test_two_processes_erasing_one_idle_file_at_once_both_log_the_outcome(tmp_path, slowed):
    fitted = tmp_path / "fitted"
    fitted.mkdir()
    os.chdir(fitted)
    DoubleFactor().fit(1)
    os.chdir(tmp_path)
    template = str(fitted / FILE_NAME)
    erasers = [start_python(ERASER, tmp_path, stdin=subprocess.PIPE, args=[slowed]) for _ in range(2)]
    try:
        for round_number in range(ROUNDS):
            an_idle_study_file(template)
            # The start barrier: both wait for "go" before either is sent it.
            assert [eraser.stdout.readline() for eraser in erasers] == ["ready\n"] * 2
            for eraser in erasers:
                eraser.stdin.write("go\n")
                eraser.stdin.flush()
            logged = sorted(json.loads(eraser.stdout.readline()) for eraser in erasers)
            # One removed it; the other found it gone, whether before or after the first.
            assert len(logged[0]) == len(logged[1]) == 1, (round_number, logged)
            assert logged[0][0].startswith(NOT_THERE) and logged[1] == [REMOVED], (round_number, logged)
            assert sorted(os.listdir(tmp_path)) == ["fitted"], round_number
    finally:
        for eraser in erasers:
            finish(eraser)  # its input ends: it leaves


def test_a_file_removed_by_a_process_that_does_not_take_turns_counts_as_erased(tmp_path, monkeypatch, caplog):
    # An earlier version's erase, or a user's rm, between this erase's checks
    # and its removal.
    DoubleFactor().fit(1)
    checked = erasing.study_file_in_use

    def removed_meanwhile(path):
        in_use = checked(path)
        os.remove(path)
        return in_use

    monkeypatch.setattr(erasing, "study_file_in_use", removed_meanwhile)
    caplog.clear()
    with caplog.at_level(logging.INFO):
        DoubleFactor().erase_fit_memory()
    assert caplog.messages == [NOT_THERE + "; ANOTHER PROCESS REMOVED IT MEANWHILE"]
    assert os.listdir(tmp_path) == []


# A process in the middle of an erase of its own, held there until its input ends.
HELD_ERASE = (
    "import sys\n"
    "from tarnwick._study.erasing import erasers_take_turns\n"
    "with erasers_take_turns(%r):\n"
    "    print('holding', flush=True)\n"
    "    sys.stdin.read()\n"
)
# A job that holds a lock on the folder until its input ends, as one started
# with `flock DIR ...`; erasing meanwhile in the folder given, if any.
FOLDER_LOCKED_BY_A_JOB = (
    "import contextlib, fcntl, os, sys\n"
    "from tarnwick._study.erasing import erasers_take_turns\n"
    "fcntl.flock(os.open('.', os.O_RDONLY), fcntl.LOCK_EX)\n"
    "erasing = contextlib.nullcontext()\n"
    "if sys.argv[1:]:\n"
    "    os.mkdir(sys.argv[1])\n"
    "    erasing = erasers_take_turns(os.path.join(sys.argv[1], 'another.db'))\n"
    "with erasing:\n"
    "    print('holding', flush=True)\n"
    "    sys.stdin.read()\n"
)
ERASING_THERE = "ANOTHER PROCESS IS ERASING A STUDY FILE IN %s (PID %d: "
FOLDER_LOCKED = "ANOTHER PROCESS HOLDS A LOCK ON THE FOLDER %s (PID %d: "


@pytest.mark.parametrize("holder, args, refusal", [
    (HELD_ERASE % FILE_NAME, [], ERASING_THERE),
    (FOLDER_LOCKED_BY_A_JOB, [], FOLDER_LOCKED),
    # An eraser's mark names the folder it erases in.
    (FOLDER_LOCKED_BY_A_JOB, ["elsewhere"], FOLDER_LOCKED),
], ids=["an-eraser", "a-job", "a-job-erasing-in-another-folder"])
def test_an_erase_that_waits_too_long_for_another_names_it_and_removes_nothing(tmp_path, monkeypatch, holder, args,
                                                                               refusal):
    DoubleFactor().fit(1)
    monkeypatch.setattr(erasing, "ANOTHER_ERASE_WAIT_SECONDS", 1.0)
    other = start_python(holder, tmp_path, stdin=subprocess.PIPE, args=args)
    try:
        assert other.stdout.readline() == "holding\n"
        with pytest.raises(erasing.StudyFileError) as refused:
            DoubleFactor().erase_fit_memory()
    finally:
        other.communicate("", timeout=PROCESS_SECONDS)
    assert str(refused.value).startswith(
        "FIT FILE: %s WAS NOT REMOVED: " % FILE_NAME + refusal % (tmp_path, other.pid)
    )
    if refusal == FOLDER_LOCKED:
        assert str(refused.value).endswith(
            "AND HAS NOT RELEASED IT IN 1 SECONDS; ERASES OF STUDY FILES THERE TAKE TURNS UNDER A LOCK ON THE "
            "FOLDER: ERASE IT AGAIN ONCE THAT PROCESS HAS RELEASED ITS LOCK OR ENDED"
        )
    assert os.path.exists(FILE_NAME)
    DoubleFactor().erase_fit_memory()
    assert sorted(os.listdir(tmp_path)) == sorted(["elsewhere"] if args else [])


# An erase by this test's user, refused after one second, printing the refusal.
ERASE_REFUSED_AFTER_A_SECOND = (
    "from fitting_doubles import DoubleFactor\n"
    "from tarnwick._study import erasing\n"
    "erasing.ANOTHER_ERASE_WAIT_SECONDS = 1.0\n"
    "try:\n    DoubleFactor().erase_fit_memory()\nexcept erasing.StudyFileError as error:\n    print(error)\n"
)
EITHER_OF_THE_TWO = "ANOTHER PROCESS, EITHER AN ERASER OR ANOTHER JOB, HOLDS A LOCK ON THE FOLDER %s (PID %d: "


def test_another_users_erase_that_cannot_see_the_holders_mark_says_it_may_be_either(shared_directory):
    # Root's eraser, stopped in its turn (Ctrl-Z); user nobody may not read
    # its descriptors in /proc, so cannot tell an eraser from a flock job.
    another_user()  # or skipped, saying why
    eraser = start_python(HELD_ERASE % FILE_NAME, shared_directory, stdin=subprocess.PIPE)
    try:
        assert eraser.stdout.readline() == "holding\n"
        os.kill(eraser.pid, signal.SIGSTOP)
        try:
            out, _ = run_as_another_user(ERASE_REFUSED_AFTER_A_SECOND, shared_directory)
        finally:
            os.kill(eraser.pid, signal.SIGCONT)
    finally:
        eraser.communicate("", timeout=PROCESS_SECONDS)
    refusal = out.strip()
    assert refusal.startswith(
        "FIT FILE: %s WAS NOT REMOVED: " % FILE_NAME + EITHER_OF_THE_TWO % (shared_directory, eraser.pid)
    ), refusal
    assert "from tarnwick._study.erasing import erasers_take_turns" in refusal  # the holder's command
    assert refusal.endswith(
        "AND HAS NOT RELEASED IT IN 1 SECONDS (ITS OPEN FILES CANNOT BE SEEN FROM THIS USER, SO WHICH OF THE TWO IT "
        "IS CANNOT BE TOLD); ERASES OF STUDY FILES THERE TAKE TURNS UNDER A LOCK ON THE FOLDER: ERASE IT AGAIN ONCE "
        "THAT PROCESS HAS FINISHED, RELEASED ITS LOCK OR ENDED"
    ), refusal


# An erase that forks a child in its middle (a thread of the notebook starting
# multiprocessing's workers, say); the child lives on until its input ends.
# Its pid is printed once the child runs: before, the eraser could be killed
# and the next erase tried while the child had not yet run its fork handlers.
FORKING_ERASE = (
    "import os, sys\n"
    "from tarnwick._study.erasing import erasers_take_turns\n"
    "with erasers_take_turns(%r):\n"
    "    started, child_started = os.pipe()\n"
    "    child = os.fork()\n"
    "    if child == 0:\n"
    "        os.write(child_started, b'.')  # its fork handlers have run\n"
    "        sys.stdin.read()\n"
    "        os._exit(0)\n"
    "    os.read(started, 1)\n"
    "    print(child, flush=True)\n"
    "    sys.stdin.read()\n"
)


def test_a_child_forked_during_an_erase_does_not_keep_the_turn_once_the_eraser_is_killed(tmp_path, monkeypatch):
    DoubleFactor().fit(1)
    # One look at the lock: free, or the erase is refused.
    monkeypatch.setattr(erasing, "ANOTHER_ERASE_WAIT_SECONDS", 0.0)
    eraser = start_python(FORKING_ERASE % FILE_NAME, tmp_path, stdin=subprocess.PIPE)
    try:
        child = int(eraser.stdout.readline())
        eraser.kill()
        eraser.wait(timeout=PROCESS_SECONDS)
        os.kill(child, 0)  # the child lives on, with whatever it was given
        DoubleFactor().erase_fit_memory()
    finally:
        eraser.communicate("", timeout=PROCESS_SECONDS)  # its input ends: the child leaves
    assert os.listdir(tmp_path) == []


# --------------------------------------------------------------------------- after a killed fit


def utc_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def trials_of_a_killed_fit(beats):
    """The study with one running trial per beat (seconds ago), as a fit
    killed that long after their last heartbeats leaves them."""
    with open_study_storage(os.path.abspath(FILE_NAME)) as storage:
        study = _fitting.create_or_load_study(DoubleFactor(), storage)
        with pytest.warns(UserWarning):
            trials = [study.ask() for _ in beats]
        for trial in trials:
            storage.record_heartbeat(trial._trial_id)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    with contextlib.closing(sqlite3.connect(FILE_NAME)) as connection, connection:
        for trial, ago in zip(trials, beats):
            connection.execute(
                "UPDATE trial_heartbeats SET heartbeat = ? WHERE trial_id = ?",
                (utc_text(now - datetime.timedelta(seconds=ago)), trial._trial_id),
            )
    return now - datetime.timedelta(seconds=min(beats))


# Long enough that the trials still count as live when the erase is asked,
# however slow the machine.
GRACE_SECONDS = 600


@pytest.mark.parametrize("held_open", [False, True], ids=["killed-fit", "killed-fit-and-an-open-connection"])
def test_an_erase_refused_for_trials_of_a_killed_fit_says_when_their_heartbeats_lapse(monkeypatch, held_open):
    monkeypatch.setattr(reading, "HEARTBEAT_GRACE_PERIOD_SECONDS", GRACE_SECONDS)
    last_beat = trials_of_a_killed_fit([500, 300, 100, 300])
    holder = sqlite3.connect(FILE_NAME) if held_open else None
    try:
        if holder is not None:
            holder.execute("SELECT count(*) FROM trials").fetchone()
        with pytest.raises(Exception, match=r"\(4 RUNNING TRIALS WITH A RECENT HEARTBEAT\)") as refused:
            DoubleFactor().erase_fit_memory()
    finally:
        if holder is not None:
            holder.close()
    message = str(refused.value)
    lapse = "THE RUNNING TRIALS' HEARTBEATS LAPSE AT %s UTC (IN " % utc_text(
        last_beat + datetime.timedelta(seconds=GRACE_SECONDS)
    )
    assert lapse in message
    seconds = int(re.search(re.escape(lapse) + r"(\d+) SECONDS\)", message).group(1))
    assert 1 <= seconds <= GRACE_SECONDS - 100
    # Only where nothing else holds the file does the erase go through then.
    assert ("IF THEIR FIT WAS KILLED, AN ERASE THEN GOES THROUGH" in message) is not held_open
    assert os.path.exists(FILE_NAME)
