"""Removing a study file, so that the next fit starts a new study: never
under a connection that holds it open, never half-way.

A file is in use while a trial of the study beats in it (a fit, maybe on
another machine), while SQLite refuses this process an exclusive lock on it
(any connection in write-ahead-log mode), or while a process of this machine
has it open (``file_holders``: the only sign of an idle connection on a file
in rollback-journal mode, as earlier versions of this package left files),
or while a live maker puts it in place or makes it there, its own
connections not open yet (``study_file_making``).
Where no process can be seen (a system without /proc), or not every one (the
processes of other users, seen only by root), a file in rollback-journal mode
is removed with a warning that an idle connection on it could not be looked
for; one in write-ahead-log mode is still refused while any connection holds
it.

In a directory this process may not write, nothing is removed: the file and
its side files all stay, and the error names both. So it is in a shared
directory (the sticky bit, as /tmp has) where the file or a side file belongs
to another user: there only its owner, the directory's owner or root may
remove it.

Erasers take turns (``erasers_take_turns``). Measured need: two processes
erasing one idle file at once (two notebooks, a script started twice) failed
in most rounds, one with a bare FileNotFoundError from its removal, the other
refused because of the first one's own check connections on the file. Each
eraser holds an advisory lock (flock) on the file's directory for its whole
erase, so the second finds the file gone and says so. The lock is taken on
the directory, never on the study file (closing a descriptor of that file
drops this process's SQLite locks on it), and no lock file is made, so
nothing is left behind by a killed eraser: the system drops the lock with the
process (a child forked during an erase closes its copy of the lock's
descriptor, which would otherwise keep the lock). It makes erasers of every
study file of the directory take turns, which costs nothing beside erases of a
few milliseconds. Any other process may hold a lock on the directory too (a
job started as ``flock DIR ...``), and erases there wait for it as for an
eraser: an eraser bears a mark while it holds the turn
(``_marked_as_eraser``), so a refusal says which of the two held it, or that
it may be either where the holder's marks cannot be seen (another user's
process, seen by a user other than root). Where the file system has no flock
(some network ones), erasers do not take turns; there, and for processes that
erase without it (earlier versions, a user's rm), a file or side file that
vanished under the removal counts as removed by another process."""

from __future__ import annotations

import contextlib
import datetime
import enum
import fcntl
import logging
import math
import os
import sqlite3
import stat
import time

from tarnwick._common.ctrl_c_held import ctrl_c_pressed_while_held
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.whole_changes import whole_change
from tarnwick._study.file_errors import StudyFileError, user_name
from tarnwick._study.file_holders import holds_memory_file, processes_holding, processes_locking
from tarnwick._study.file_in_use import study_file_in_use
from tarnwick._study.fit_of_this_process import ended_fits
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.reading import live_trials
from tarnwick._study.storage import SQLITE_SIDE_FILE_SUFFIXES
from tarnwick._study.study_file_making import live_makers, named_makers, remove_left_aside_files

# How to close what optuna opened, verified with optuna 5.1: only the engine's
# dispose closes the SQLite connections its pool keeps; a study loaded from a
# URL string keeps them until the garbage collector runs.
CLOSING_ADVICE = (
    "CLOSE AN OPTUNA STUDY'S CONNECTIONS THROUGH THE STORAGE IT WAS LOADED WITH: "
    "storage = optuna.storages.RDBStorage(\"sqlite:///%(path)s\"); "
    "study = optuna.load_study(study_name=\"%(study)s\", storage=storage); ...; "
    "storage.remove_session(); storage.engine.dispose() "
    "(del study ALONE LEAVES THEM OPEN; CLOSE A sqlite3 CONNECTION WITH connection.close())"
)


class StudyFileNotRemovable(StudyFileError, PermissionError):
    """This user may not remove the study file or a side file of it: said in
    plain words, and still the PermissionError that removing it raises."""


# An erase beside a lock held elsewhere waits out SQLite's busy timeout (5 s)
# in its read and again in its journal-mode probe: an eraser that takes far
# longer is stopped or stuck, and is named.
ANOTHER_ERASE_WAIT_SECONDS = 30.0
_TURN_POLL_SECONDS = 0.01


# The descriptors of the erasers' lock, and their marks, that this process
# holds open.
_turn_descriptors = set()


def _close_turn_descriptors_in_forked_child() -> None:
    """A forked child closes its copies of the erasers' lock descriptors (and
    of their marks: the child is not erasing). The lock belongs to the open
    file description that parent and child share, so a copy left open kept
    the lock after the eraser ended (killed meanwhile), and every later erase
    in the folder waited for it in vain. Closed, never unlocked: unlocking
    would free the parent's lock in the middle of its erase."""
    for descriptor in _turn_descriptors:
        with contextlib.suppress(OSError):
            os.close(descriptor)
    _turn_descriptors.clear()


os.register_at_fork(after_in_child=_close_turn_descriptors_in_forked_child)


class Erased(enum.Enum):
    """What an erase did."""

    REMOVED = "removed"
    ABSENT = "not there"
    REMOVED_ELSEWHERE = "there when the erase began, removed meanwhile by another process"


def erase_study_file(file_name: str, study_name: str) -> Erased:
    """Remove the study file and its side files, in turn with the other
    erasers of its directory, or raise as ``remove_study_file`` does."""
    was_there = os.path.exists(file_name)
    with erasers_take_turns(file_name):
        remove_left_aside_files(os.path.dirname(os.path.abspath(file_name)))
        if os.path.exists(file_name):
            return Erased.REMOVED if remove_study_file(file_name, study_name) else Erased.REMOVED_ELSEWHERE
        remove_side_files(file_name)
    return Erased.REMOVED_ELSEWHERE if was_there else Erased.ABSENT


@whole_change
def erasers_take_turns(file_name: str):
    """This process's turn to erase in the file's directory, for the length of
    the block (see the module's docstring).

    flock has no timeout, and an eraser stopped in its erase (Ctrl-Z) would
    hold the next one for ever: the lock is asked for without blocking, every
    few milliseconds, within one time budget, past which the erase is refused,
    naming the process that holds the lock.

    Whole (``whole_change``): Ctrl-C is held while the turn is taken and
    given back, and a press while it is awaited ends the wait within a
    poll. Measured need: a press at one of 17 of the 84 lines that an erase
    runs here left the folder's descriptor open, or the eraser's mark, or
    the turn itself held for the life of the process (every erase in the
    folder then waited 30 s and was refused, naming this process), and the
    descriptors listed for forked children to close stayed listed under
    numbers that other files were given later."""
    directory = os.path.dirname(os.path.abspath(file_name))
    opened_by = os.getpid()
    descriptor = mark = None
    locked = False
    try:
        try:
            descriptor = _kept_from_forked_children(os.open(directory, os.O_RDONLY | os.O_DIRECTORY))
        except OSError:
            pass  # the erase says what it meets there
        locked = descriptor is not None and _wait_for_turn(descriptor, file_name, directory)
        if locked:
            # Marked only while the turn is held: a waiting eraser's mark would
            # make any other lock that its process holds on the folder look
            # like an eraser's.
            mark = _marked_as_eraser(descriptor)
        yield
    finally:
        # A child forked in the block ends it without the descriptors.
        if os.getpid() == opened_by:
            try:
                if locked:
                    # Explicitly, not by the close alone: a child forked before
                    # the descriptor was listed shares the lock.
                    fcntl.flock(descriptor, fcntl.LOCK_UN)
            finally:
                for held in (mark, descriptor):
                    if held is not None:
                        _turn_descriptors.discard(held)
                        os.close(held)


def _kept_from_forked_children(descriptor: int) -> int:
    _turn_descriptors.add(descriptor)
    return descriptor


def _eraser_mark(directory_descriptor: int) -> str:
    """The name of the mark of an eraser in that directory: any process may
    hold a lock on a folder (a job started as ``flock DIR ...``), and only
    this mark tells an eraser's turn from it."""
    status = os.fstat(directory_descriptor)
    return "tarnwick-erasing-in-%d:%d" % (status.st_dev, status.st_ino)


def _marked_as_eraser(directory_descriptor: int) -> int | None:
    """A memory file named by ``_eraser_mark``, held for the turn, which the
    other erasers see among this process's descriptors in /proc; no file is
    made, so a killed eraser leaves none behind. None where the system has
    no memory files (and no /proc to see them in)."""
    try:
        return _kept_from_forked_children(os.memfd_create(_eraser_mark(directory_descriptor)))
    except (AttributeError, OSError):
        return None


class _WaitForTurnGivenUp(Exception):
    """The wait for the erasers' turn, given up for a Ctrl-C held meanwhile:
    the KeyboardInterrupt comes as the taking of the turn ends."""


def _wait_for_turn(descriptor: int, file_name: str, directory: str) -> bool:
    """True once this process holds the erasers' lock; False where the file
    system has none."""
    deadline = time.monotonic() + ANOTHER_ERASE_WAIT_SECONDS
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            pass
        except OSError:
            return False
        if ctrl_c_pressed_while_held():
            raise _WaitForTurnGivenUp("a Ctrl-C came while the erase of %s waited for its turn" % file_name)
        if time.monotonic() >= deadline:
            raise _turn_not_given(descriptor, file_name, directory)
        time.sleep(_TURN_POLL_SECONDS)


def _turn_not_given(descriptor: int, file_name: str, directory: str) -> StudyFileError:
    """The refusal of an erase whose turn did not come: the holders of the
    lock are named, and said to be erasing only when one bears the mark; where
    a holder's descriptors may not be looked at (another user's process, seen
    from a user other than root), that it may be either."""
    holders = processes_locking(directory) or []
    named = ", ".join(map(str, holders)) or "WHICH PROCESS CANNOT BE SEEN ON THIS SYSTEM"
    mark = _eraser_mark(descriptor)
    marked = [holds_memory_file(holder.pid, mark) for holder in holders]
    if True in marked:
        return StudyFileError(
            "FIT FILE: %s WAS NOT REMOVED: ANOTHER PROCESS IS ERASING A STUDY FILE IN %s (%s) AND HAS NOT "
            "FINISHED IN %g SECONDS; ERASE IT AGAIN ONCE THAT PROCESS HAS FINISHED OR ENDED"
            % (file_name, directory, named, ANOTHER_ERASE_WAIT_SECONDS)
        )
    if None in marked:
        return StudyFileError(
            "FIT FILE: %s WAS NOT REMOVED: ANOTHER PROCESS, EITHER AN ERASER OR ANOTHER JOB, HOLDS A LOCK ON THE "
            "FOLDER %s (%s) AND HAS NOT RELEASED IT IN %g SECONDS (ITS OPEN FILES CANNOT BE SEEN FROM THIS USER, SO "
            "WHICH OF THE TWO IT IS CANNOT BE TOLD); ERASES OF STUDY FILES THERE TAKE TURNS UNDER A LOCK ON THE "
            "FOLDER: ERASE IT AGAIN ONCE THAT PROCESS HAS FINISHED, RELEASED ITS LOCK OR ENDED"
            % (file_name, directory, named, ANOTHER_ERASE_WAIT_SECONDS)
        )
    return StudyFileError(
        "FIT FILE: %s WAS NOT REMOVED: ANOTHER PROCESS HOLDS A LOCK ON THE FOLDER %s (%s) AND HAS NOT RELEASED "
        "IT IN %g SECONDS; ERASES OF STUDY FILES THERE TAKE TURNS UNDER A LOCK ON THE FOLDER: ERASE IT AGAIN "
        "ONCE THAT PROCESS HAS RELEASED ITS LOCK OR ENDED"
        % (file_name, directory, named, ANOTHER_ERASE_WAIT_SECONDS)
    )


def remove_study_file(file_name: str, study_name: str) -> bool:
    """Remove the study file and its side files, or raise: while the file is
    in use (nothing removed), in a directory this process may not write
    (nothing removed). False when the file was gone by the time of its
    removal: another process removed it meanwhile."""
    _refuse_in_a_read_only_directory(file_name)
    _refuse_other_users_files_in_a_shared_directory(file_name, [file_name, *_side_files(file_name)])
    path = os.path.abspath(file_name)
    _refuse_while_in_use(file_name, path, study_name)
    try:
        os.remove(path)
        removed = True
    except FileNotFoundError:
        removed = False
    remove_side_files(file_name)
    return removed


def remove_side_files(file_name: str) -> None:
    """Remove what SQLite may have left beside a file that is gone: a
    left-over journal would be replayed into the next study of that name."""
    present = _side_files(file_name)
    if present:
        _refuse_in_a_read_only_directory(file_name)
        _refuse_other_users_files_in_a_shared_directory(file_name, present)
    for side_file in present:
        with contextlib.suppress(FileNotFoundError):  # another process removed it meanwhile
            os.remove(side_file)


def _side_files(file_name: str) -> list:
    return [file_name + suffix for suffix in SQLITE_SIDE_FILE_SUFFIXES if os.path.exists(file_name + suffix)]


def _refuse_other_users_files_in_a_shared_directory(file_name: str, names: list) -> None:
    # Checked for every file before any is removed: removing the study file
    # and then failing on its journal would leave a journal that the next
    # study of that name replays.
    directory = os.path.dirname(os.path.abspath(file_name))
    me = os.geteuid()
    try:
        shared = os.stat(directory)
        owners = {name: os.stat(name).st_uid for name in names}
    except OSError:
        return  # gone meanwhile: the removal says what it meets
    if not shared.st_mode & stat.S_ISVTX or me in (0, shared.st_uid):
        return
    for name, owner in owners.items():
        if owner != me:
            raise StudyFileNotRemovable(
                "The study file %s could not be removed: %s belongs to user %s, and in the shared directory %s "
                "(sticky bit) only a file's owner, the directory's owner or root may remove it; nothing was "
                "removed; ask user %s to erase it"
                % (os.path.abspath(file_name), os.path.abspath(name), user_name(owner), directory,
                   user_name(owner))
            )


def _refuse_in_a_read_only_directory(file_name: str) -> None:
    directory = os.path.dirname(os.path.abspath(file_name))
    if not os.access(directory, os.W_OK):
        raise StudyFileError(
            "The study file %s could not be removed: the directory %s is read-only; nothing was removed"
            % (os.path.abspath(file_name), directory)
        )


def _refuse_while_in_use(file_name: str, path: str, study_name: str) -> None:
    # A fit holds its connections open for its whole length and its trials
    # beat: removing the file under it would throw its trials away unnoticed.
    running = live_trials(path, study_name, _left_by_this_process(path))
    makers = live_makers(path)
    locked = study_file_in_use(path) or bool(makers)
    # Looked for last: this process's own reads above are closed by now.
    scan = processes_holding(path)
    holders = None if scan is None else scan.holders
    if running.count or locked or holders:
        raise Exception(
            "FIT FILE: " + file_name + " IS IN USE BY A RUNNING FIT OR ANOTHER OPEN CONNECTION (%d RUNNING "
            "TRIALS WITH A RECENT HEARTBEAT), IT WAS NOT REMOVED; ERASE IT WHEN THE FIT HAS FINISHED" % running.count
            + "; IF NO FIT IS RUNNING: " + _who_holds_it(holders, makers) + "; "
            + CLOSING_ADVICE % {"path": path, "study": study_name}
            + _when_heartbeats_lapse(running, held=locked or bool(holders))
        )
    if (scan is None or scan.unseen) and not _in_write_ahead_log(path):
        unseen = (
            "NO PROCESS CAN BE SEEN ON THIS SYSTEM" if scan is None
            else "THE PROCESSES OF OTHER USERS CANNOT BE SEEN FROM THIS ONE"
        )
        logging.getLogger(PACKAGE_LOGGER_NAME).warning(
            "FIT FILE: %s IS IN ROLLBACK-JOURNAL MODE AND %s: A CONNECTION LEFT OPEN ON IT, IDLE, COULD NOT BE "
            "LOOKED FOR" % (file_name, unseen)
        )


def _left_by_this_process(path: str) -> set:
    """The trials this process's ended fits of the file left RUNNING (a
    second Ctrl-C cut their end): this process's own erase is not refused
    for them."""
    return {trial_id for fit in ended_fits(path) for trial_id in fit.untold}


def _when_heartbeats_lapse(running, held: bool) -> str:
    # A killed fit's trials keep counting as running until then.
    if running.lapse_utc is None:
        return ""
    lapse = running.lapse_utc
    if lapse.microsecond:
        lapse = lapse.replace(microsecond=0) + datetime.timedelta(seconds=1)
    return "; THE RUNNING TRIALS' HEARTBEATS LAPSE AT %s UTC (IN %d SECONDS)%s" % (
        lapse.strftime("%Y-%m-%d %H:%M:%S"), max(1, math.ceil(running.seconds_left)),
        "" if held else ": IF THEIR FIT WAS KILLED, AN ERASE THEN GOES THROUGH",
    )


def _who_holds_it(holders, makers) -> str:
    if makers and not holders:
        # Its fit has not opened it yet: put in place, or being made there.
        return (
            "A PROCESS OF THIS MACHINE IS MAKING IT AND HAS NOT OPENED IT YET (%s; A PROCESS STOPPED WITH CTRL-Z "
            "OR IN A DEBUGGER HOLDS IT SO UNTIL IT GOES ON OR ENDS)" % named_makers(makers)
        )
    if holders is None:
        return "ANOTHER CONNECTION HOLDS IT OPEN (WHICH PROCESS CANNOT BE SEEN ON THIS SYSTEM)"
    if not holders:
        return "NO PROCESS SEEN HERE HOLDS IT OPEN (A FIT ON ANOTHER MACHINE, OR ANOTHER USER'S PROCESS, MAY)"
    return "IT IS HELD OPEN BY " + ", ".join(str(holder) for holder in holders)


def _in_write_ahead_log(path: str) -> bool:
    try:
        with OpenedConnections() as connections:
            return connections.query_only(path).execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    except sqlite3.Error:
        return False
