"""The lock of a first fit's maker (the ``.maker`` file beside the new study
file made aside) leaves nothing behind, whatever ends its taking: a Ctrl-C
held while it is taken or pressed at any line of the maker's code, or a file
system that refuses flock (NFS without its lock daemon, some FUSE and SMB
mounts).

A press held over the taking was delivered before the fit could end its
maker, and one at the first line of the code that ends it skipped the end:
the lock file, its lock and its descriptor stayed for the life of the
process. Where flock was refused, each new study left its lock file, which
no later fit or erase removed (3 fits and 3 erases: 3 files)."""

import fcntl
import os
import signal

import pytest

from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from file_systems_without_links import NO_FLOCK, refuse_calls
from fitting_doubles import DoubleFactor
from line_event_presses import LineEventPresses, count_line_events
from tarnwick._study import study_file_making
from whole_change_presses import pressed_as_its_entry_returns

# How the names of a new study file made aside, and of its maker's lock file, begin.
ASIDE_PREFIX = ".tarnwick-new-study-"


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def descriptors_on(target, but):
    """This process's descriptors open on the file of the descriptor
    ``target``, ``but`` that one."""
    wanted = os.fstat(target)
    found = []
    for name in os.listdir("/proc/self/fd"):
        if int(name) == but:
            continue
        try:
            status = os.stat("/proc/self/fd/" + name)
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
        if (status.st_dev, status.st_ino) == (wanted.st_dev, wanted.st_ino):
            found.append(int(name))
    return found


def test_a_ctrl_c_while_a_first_fits_maker_takes_its_lock_leaves_no_lock_file_descriptor_or_lock(monkeypatch):
    real_flock = fcntl.flock
    # A descriptor of the test's own on the maker's lock file, opened as the
    # maker asks for its lock (another open file: its lock is apart).
    ours = []

    def pressed_while_taken(descriptor, operation):
        if operation == fcntl.LOCK_EX and not ours:
            ours.append(os.open("/proc/self/fd/%d" % descriptor, os.O_RDONLY | os.O_CLOEXEC))
            signal.raise_signal(signal.SIGINT)
        return real_flock(descriptor, operation)

    monkeypatch.setattr(fcntl, "flock", pressed_while_taken)
    try:
        with ctrl_c_raising_keyboard_interrupt(), pytest.raises(KeyboardInterrupt):
            DoubleFactor().fit(1)
        monkeypatch.setattr(fcntl, "flock", real_flock)
        assert len(ours) == 1
        left = {"files": sorted(os.listdir(".")), "descriptors": descriptors_on(ours[0], but=ours[0])}
        try:
            real_flock(ours[0], fcntl.LOCK_EX | fcntl.LOCK_NB)
            left["locked"] = False
        except BlockingIOError:
            left["locked"] = True
    finally:
        for descriptor in ours:
            os.close(descriptor)
    assert left == {"files": [], "descriptors": [], "locked": False}


def aside_files_open(folder):
    """The files made aside in the folder that this process holds open
    (removed ones too)."""
    links = []
    for name in os.listdir("/proc/self/fd"):
        try:
            links.append(os.readlink("/proc/self/fd/" + name))
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
    return [link for link in links if link.startswith(os.path.join(folder, ASIDE_PREFIX))]


def test_a_ctrl_c_at_any_line_of_the_makers_code_in_a_first_fit_leaves_no_lock_file_or_descriptor(tmp_path):
    def first_fit_in(folder):
        folder.mkdir()
        os.chdir(folder)
        return lambda: DoubleFactor().fit(1)

    presses = LineEventPresses([study_file_making.__file__])
    kept, faults = [], []  # each KeyboardInterrupt kept, as a notebook keeps the last
    for at in range(count_line_events(first_fit_in(tmp_path / "unpressed"), [study_file_making.__file__])):
        kept.append(presses.run(first_fit_in(tmp_path / str(at)), at=at))
        left = [name for name in os.listdir(".") if name.startswith(ASIDE_PREFIX)] + aside_files_open(os.getcwd())
        if left:
            faults.append("%s: %s" % (presses.pressed_where, left))
    assert all(isinstance(outcome, KeyboardInterrupt) for outcome in kept), kept
    assert not faults, "\n".join(faults)


def test_first_fits_and_erases_where_flock_is_refused_leave_nothing_behind(monkeypatch):
    refuse_calls(NO_FLOCK, monkeypatch.setattr)
    for _ in range(3):
        DoubleFactor().fit(1)
        DoubleFactor().erase_fit_memory()
    assert os.listdir(".") == []


def test_a_ctrl_c_as_a_new_study_file_is_entered_ends_it_before_its_block_with_no_lock_file_or_descriptor(tmp_path):
    # The putting in place yields inside its maker's block: a press as
    # contextlib hands the block on was held to the end of the block (the
    # fit's opening of the study).
    made = str(tmp_path / "study.db")
    outcome, ended_on_its_own = pressed_as_its_entry_returns(
        study_file_making.new_study_file_put_in_place(made, lambda aside: open(aside, "wb").close()))
    assert isinstance(outcome, KeyboardInterrupt) and ended_on_its_own == [], (outcome, ended_on_its_own)
    assert [name for name in os.listdir(tmp_path) if name.startswith(ASIDE_PREFIX)] == []
    assert aside_files_open(str(tmp_path)) == []
