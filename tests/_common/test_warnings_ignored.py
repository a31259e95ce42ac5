"""Warnings of a category ignored around a library call: threads that enter
and leave in any order keep their category ignored while any of them is
inside, and leave the process's filters as they found them, with whatever
others changed meanwhile; a Ctrl-C at any line of the change gives it back."""

import dis
import sys
import threading
import warnings

import pytest

from line_event_presses import LineEventPresses, count_line_events
from tarnwick._common import ctrl_c_held, warnings_ignored as warnings_ignored_module, whole_changes
from tarnwick._common.warnings_ignored import warnings_ignored

BUDGET_SECONDS = 60.0


class LibraryWarning(Warning):
    """A library's own category (optuna's ExperimentalWarning, say)."""


@pytest.fixture(autouse=True)
def filters_of_the_test():
    # Every warning shown once per place, whatever the process had; put back after.
    with warnings.catch_warnings():
        warnings.resetwarnings()
        warnings.simplefilter("default")
        yield


def action_for(category):
    """The action the filters take on a warning of ``category`` raised anywhere."""
    for action, message, filtered, module, lineno in warnings.filters:
        if message is None and module is None and lineno == 0 and issubclass(category, filtered):
            return action
    return warnings.defaultaction


class CallInAThread:
    """A thread inside ``warnings_ignored(category)`` from ``enter()`` until ``leave()``."""

    def __init__(self, category):
        self.category = category
        self._inside = threading.Event()
        self._leave = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        with warnings_ignored(self.category):
            self._inside.set()
            self._leave.wait(BUDGET_SECONDS)

    def enter(self):
        self._thread.start()
        assert self._inside.wait(BUDGET_SECONDS), "the thread never entered"

    def leave(self):
        self._leave.set()
        self._thread.join(BUDGET_SECONDS)
        assert not self._thread.is_alive(), "the thread never left"


@pytest.mark.parametrize("first_category, second_category", [
    (LibraryWarning, LibraryWarning),
    (LibraryWarning, UserWarning),
    (Warning, UserWarning),
], ids=["one category", "two categories", "every warning, then one category"])
def test_the_first_thread_in_leaving_first_keeps_the_others_category_ignored_and_the_last_gives_the_filters_back(
    first_category, second_category
):
    found = list(warnings.filters)
    first, second = CallInAThread(first_category), CallInAThread(second_category)
    first.enter()
    second.enter()
    assert (action_for(first_category), action_for(second_category)) == ("ignore", "ignore")
    # The order that a save and put-back of the whole list gets wrong.
    first.leave()
    assert action_for(second_category) == "ignore", "a call still inside lost its filter"
    second.leave()
    assert warnings.filters == found
    assert action_for(UserWarning) == "default"


def users_filter():
    warnings.simplefilter("error", RuntimeWarning)
    return ("error", None, RuntimeWarning, None, 0)


def users_equal_filter():
    # The same as the call's own, put there by the user for good.
    warnings.simplefilter("ignore", UserWarning)
    return ("ignore", None, UserWarning, None, 0)


@pytest.mark.parametrize("change", [users_filter, users_equal_filter], ids=["another filter", "an equal filter"])
def test_a_filter_that_the_user_adds_meanwhile_stays(change):
    call = CallInAThread(UserWarning)
    call.enter()
    added = change()
    call.leave()
    assert warnings.filters.count(added) == 1 and warnings.filters[0] == added


def test_a_call_entering_after_the_user_added_a_filter_of_its_category_still_ignores_it():
    # As a fresh catch_warnings would: the call's filter comes before any other.
    first = CallInAThread(UserWarning)
    first.enter()
    warnings.simplefilter("error", UserWarning)
    second = CallInAThread(UserWarning)
    second.enter()
    assert action_for(UserWarning) == "ignore"
    first.leave()
    second.leave()
    assert action_for(UserWarning) == "error"


def test_a_catch_warnings_of_other_code_that_copied_the_list_meanwhile_puts_back_no_filter_of_ours():
    # pandas enters one in every fit: it keeps the list it found, works on a
    # copy, and puts the kept list back as it exits.
    found = list(warnings.filters)
    call = CallInAThread(UserWarning)
    call.enter()
    others = warnings.catch_warnings()
    others.__enter__()
    call.leave()
    others.__exit__(None, None, None)
    assert warnings.filters == found


def test_a_press_at_any_line_of_the_change_or_its_give_back_leaves_the_filters_as_found():
    files = [warnings_ignored_module.__file__, whole_changes.__file__, ctrl_c_held.__file__]
    found = list(warnings.filters)

    def call():
        with warnings_ignored(UserWarning):
            assert action_for(UserWarning) == "ignore"

    events = count_line_events(call, files)
    assert events and warnings.filters == found
    faults = []
    for at in range(events):
        presses = LineEventPresses(files)
        outcome = presses.run(call, at=at)
        if not isinstance(outcome, KeyboardInterrupt):
            faults.append("%d: no press landed (%r)" % (at, outcome))
        elif warnings_ignored_module._lock.locked():
            # Every later call would wait for it for good.
            faults.append("%s: left the lock taken" % presses.pressed_where)
            break
        elif warnings.filters != found or warnings_ignored_module._held:
            faults.append("%s: left %r, held %r" % (presses.pressed_where, warnings.filters[:2],
                                                    list(warnings_ignored_module._held)))
            warnings.filters[:] = found  # each press judged alone
            warnings_ignored_module._held.clear()
    assert faults == []


class LockAskedFor:
    """The module's lock, telling when ``thread`` asks for it (``asked``)."""

    def __init__(self, asked):
        self._lock = threading.Lock()
        self.thread = None
        self._asked = asked

    def __enter__(self):
        if threading.current_thread() is self.thread:
            self._asked.set()
        return self._lock.__enter__()

    def __exit__(self, *error):
        return self._lock.__exit__(*error)

    def locked(self):
        return self._lock.locked()


def a_call_held_as_the_last_one_leaves(category, held, go_on):
    """A call in this thread whose leaving stands still, once it has found
    itself the last holder and before it forgets the shared filter, until
    ``go_on``."""
    leave = warnings_ignored_module._leave.__code__
    forgetting = next(instruction.positions.lineno for instruction in dis.get_instructions(leave)
                      if instruction.opname == "DELETE_SUBSCR")

    def in_leave(frame, event, arg):
        if event == "line" and frame.f_lineno == forgetting and not held.is_set():
            held.set()
            assert go_on.wait(BUDGET_SECONDS), "never let go on"
        return in_leave

    sys.settrace(lambda frame, event, arg: in_leave if frame.f_code is leave else None)
    try:
        with warnings_ignored(category):
            pass
    finally:
        sys.settrace(None)


def test_a_call_entering_as_the_last_one_leaves_keeps_its_filter_and_both_give_the_filters_back(monkeypatch):
    # Unlocked, the entering call counted itself in on the leaving one's
    # record, which the leaving one then forgot with the filter: the later
    # call's warnings were shown, and its leaving raised KeyError.
    found = list(warnings.filters)
    held, go_on, came, inside, leave = (threading.Event() for _ in range(5))
    seen, errors = [], []

    def entering_call():
        try:
            with warnings_ignored(LibraryWarning):
                came.set()
                inside.set()
                assert leave.wait(BUDGET_SECONDS), "never let leave"
        except BaseException as error:  # noqa: BLE001 - handed to the test
            errors.append(error)

    lock = LockAskedFor(came)
    lock.thread = threading.Thread(target=entering_call)
    monkeypatch.setattr(warnings_ignored_module, "_lock", lock)
    leaving = threading.Thread(target=a_call_held_as_the_last_one_leaves, args=(LibraryWarning, held, go_on))
    leaving.start()
    try:
        assert held.wait(BUDGET_SECONDS), "the first call never came to its leaving"
        lock.thread.start()
        # Inside, or waiting for the lock that the leaving call holds.
        assert came.wait(BUDGET_SECONDS), "the second call never came"
    finally:
        go_on.set()
        leaving.join(BUDGET_SECONDS)
    try:
        assert inside.wait(BUDGET_SECONDS), "the second call never entered"
        seen.append(action_for(LibraryWarning))
    finally:
        leave.set()
        lock.thread.join(BUDGET_SECONDS)
    assert not lock.thread.is_alive() and not leaving.is_alive()
    assert (seen, errors, warnings.filters, warnings_ignored_module._held) == (["ignore"], [], found, {})
