"""A Ctrl-C into an erase leaves nothing of its turn behind: no descriptor of
the folder or of the eraser's mark stays open, the turn is free for the next
eraser, and nothing stays listed for forked children to close; a press while
the erase waits for its turn ends it at once, the file kept.

Pressed at one of 17 of the lines an erase runs through while it took or
gave back its turn, it left the folder's descriptor or the mark open, or the
turn held for the life of the process (every erase in the folder waited 30
s, then was refused naming this process), and kept numbers listed that
other files were given later, which a forked child would have closed."""

import contextlib
import fcntl
import os
import shutil
import signal
import sys
import threading

import pytest

from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from fitting_doubles import DoubleFactor
from line_event_presses import LineEventPresses
from study_processes import PROCESS_SECONDS, STEM, wait_until
from tarnwick._study import erasing, study_file_making

STUDY_FILE = STEM + ".db"


@pytest.fixture
def study_file(tmp_path, monkeypatch):
    """A whole study file, made once, to copy into each folder erased."""
    made = tmp_path / "made"
    made.mkdir()
    monkeypatch.chdir(made)
    DoubleFactor().fit(1)
    return made / STUDY_FILE


def open_descriptors():
    links = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            links.add((name, os.readlink("/proc/self/fd/" + name)))
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
    return links


def turn_taken(folder):
    """Whether the erasers' turn in the folder is held (by any open file)."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


def a_whole_study(folder, study_file):
    shutil.copyfile(study_file, folder / STUDY_FILE)
    return contextlib.nullcontext()


def a_study_being_put_in_place(folder, study_file):
    """The study file put in place by a maker of this process that has not
    opened it yet: the erase looks at the maker's lock file, and is refused."""
    return study_file_making.new_study_file_put_in_place(
        str(folder / STUDY_FILE), lambda aside: shutil.copyfile(study_file, aside))


@pytest.mark.parametrize("beside", [a_whole_study, a_study_being_put_in_place])
def test_a_ctrl_c_at_any_line_of_an_erase_leaves_no_descriptor_turn_or_listing(tmp_path, study_file, beside):
    code = [erasing.__file__, study_file_making.__file__]

    def erase():
        try:
            DoubleFactor().erase_fit_memory()
        except Exception as refused:  # noqa: BLE001 - beside a maker, unpressed
            return refused

    def pressed_in(folder, at=None):
        folder.mkdir()
        os.chdir(folder)
        with beside(folder, study_file):
            opened, listed = open_descriptors(), set(erasing._turn_descriptors)
            outcome = presses.run(erase, at=at)
            return outcome, {"opened": sorted(open_descriptors() - opened), "turn taken": turn_taken("."),
                             "listed for forked children": sorted(erasing._turn_descriptors - listed)}

    presses = LineEventPresses(code)
    pressed_in(tmp_path / "unpressed")
    kept, faults = [], []  # each KeyboardInterrupt kept, as a notebook keeps the last
    for at in range(presses.events):
        outcome, left = pressed_in(tmp_path / str(at), at)
        kept.append(outcome)
        if left != {"opened": [], "turn taken": False, "listed for forked children": []}:
            faults.append("%s: %s" % (presses.pressed_where, left))
    assert all(isinstance(outcome, KeyboardInterrupt) for outcome in kept), kept
    assert not faults, "\n".join(faults)


def waiting_for_the_turn(thread_id):
    frame = sys._current_frames().get(thread_id)
    while frame is not None and frame.f_code is not erasing._wait_for_turn.__code__:
        frame = frame.f_back
    return frame is not None


def test_a_ctrl_c_while_an_erase_waits_for_its_turn_ends_the_erase_at_once(tmp_path, study_file, monkeypatch):
    folder = tmp_path / "erased"
    folder.mkdir()
    shutil.copyfile(study_file, folder / STUDY_FILE)
    monkeypatch.chdir(folder)
    # Longer than the test waits for the erase to stop waiting.
    monkeypatch.setattr(erasing, "ANOTHER_ERASE_WAIT_SECONDS", 2 * PROCESS_SECONDS)
    main = threading.main_thread().ident
    seen, listed = {}, set(erasing._turn_descriptors)

    def press_then_watch():
        try:
            wait_until(lambda: waiting_for_the_turn(main), PROCESS_SECONDS)
            signal.pthread_kill(main, signal.SIGINT)
            wait_until(lambda: not waiting_for_the_turn(main), PROCESS_SECONDS)
            seen["wait ended while the folder was locked"] = True
        finally:
            fcntl.flock(job, fcntl.LOCK_UN)  # the erase gets its turn, whatever happened

    # Another job holds a lock on the folder (as `flock DIR ...` does).
    job = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(job, fcntl.LOCK_EX)
        presser = threading.Thread(target=press_then_watch)
        with ctrl_c_raising_keyboard_interrupt():
            presser.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    DoubleFactor().erase_fit_memory()
            finally:
                presser.join()
    finally:
        os.close(job)
    assert seen == {"wait ended while the folder was locked": True}
    assert os.listdir(".") == [STUDY_FILE]
    assert (turn_taken("."), sorted(erasing._turn_descriptors - listed)) == (False, [])
