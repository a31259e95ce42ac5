"""A change made with ``whole_change``: a Ctrl-C at any line of the change or
of its give-back waits for them, one in the block ends it at once, and in the
block a press goes to the handler there was (a hold's included)."""

import contextlib
import gc
import signal

import pytest

from line_event_presses import LineEventPresses
from tarnwick._common import ctrl_c_held as ctrl_c_held_module
from tarnwick._common import whole_changes
from tarnwick._common.ctrl_c_held import ctrl_c_held, ctrl_c_pressed_while_held
from tarnwick._common.whole_changes import whole_change

THIS_FILE = __file__
# contextlib's own lines too: a press as its ``__enter__`` returns the value,
# or in its ``__exit__`` before it resumes the generator, must neither skip
# the give-back nor wait for the block's end.
WHOLE_CHANGE_CODE = [THIS_FILE, whole_changes.__file__, ctrl_c_held_module.__file__, contextlib.__file__]


class Setting:
    def __init__(self):
        self.changed = False
        self.block_ran_at = []  # the line events at which the block's lines ran


@whole_change
def changed(setting):
    setting.changed = True
    try:
        yield setting
    finally:
        setting.changed = False


def test_a_press_in_the_change_or_the_give_back_waits_for_them_and_one_in_the_block_ends_it_at_once():
    setting, presses = Setting(), LineEventPresses(WHOLE_CHANGE_CODE)

    def call():
        with changed(setting):
            setting.block_ran_at.append(presses.events)
            setting.block_ran_at.append(presses.events)

    presses.run(call)
    undisturbed = setting.block_ran_at
    assert len(undisturbed) == 2
    faults = []
    for at in range(presses.events):
        setting = Setting()
        outcome = presses.run(call, at=at)
        # The block ran exactly up to the press: a press before it (in the
        # change) is delivered as it begins, one in it at once, one after it
        # (in the give-back) as that ends.
        expected = [event for event in undisturbed if event <= at]
        if setting.block_ran_at != expected or setting.changed or not isinstance(outcome, KeyboardInterrupt):
            faults.append("%s: block ran at %r (expected %r), changed %r, %r" % (
                presses.pressed_where, setting.block_ran_at, expected, setting.changed, outcome))
    assert faults == []


@contextlib.contextmanager
def plainly_around(setting):
    # A plain context manager whose generator yields inside a whole change's
    # block: its exit resumes the generator, which then leaves that block.
    with changed(setting):
        yield setting


def test_a_press_as_a_plain_context_manager_around_a_change_enters_or_exits_leaves_nothing_changed():
    setting, presses = Setting(), LineEventPresses(WHOLE_CHANGE_CODE)

    def call():
        with plainly_around(setting):
            setting.block_ran_at.append(presses.events)

    presses.run(call)
    faults = []
    for at in range(presses.events):
        setting = Setting()
        outcome = presses.run(call, at=at)
        if setting.changed or not isinstance(outcome, KeyboardInterrupt):
            faults.append("%s: changed %r, %r" % (presses.pressed_where, setting.changed, outcome))
    assert faults == []


def test_inside_a_hold_a_press_in_the_block_of_a_change_is_held_with_the_hold():
    setting, seen = Setting(), []

    def call():
        with ctrl_c_held():
            with changed(setting):
                signal.raise_signal(signal.SIGINT)
                seen.append(ctrl_c_pressed_while_held())
            seen.append(setting.changed)

    outcome = LineEventPresses().run(call)
    assert isinstance(outcome, KeyboardInterrupt) and seen == [True, False]


@pytest.mark.parametrize("handler", [signal.SIG_IGN, "counting"])
def test_a_press_in_the_block_goes_to_the_handler_there_was(handler):
    presses_seen = []
    previous = signal.signal(signal.SIGINT, (lambda signum, frame: presses_seen.append(signum))
                             if handler == "counting" else handler)
    try:
        with changed(Setting()) as setting:
            signal.raise_signal(signal.SIGINT)
            assert setting.changed
    finally:
        signal.signal(signal.SIGINT, previous)
    assert presses_seen == ([signal.SIGINT] if handler == "counting" else [])


@contextlib.contextmanager
def by_a_with_statement(manager):
    with manager as value:
        yield value


@contextlib.contextmanager
def by_an_exit_stack(manager):
    with contextlib.ExitStack() as stack:
        yield stack.enter_context(manager)


@contextlib.contextmanager
def by_its_class(manager):
    # As ExitStack and other Python code look them up: on the type, given the manager.
    value = type(manager).__enter__(manager)
    try:
        yield value
    except BaseException as error:
        if not type(manager).__exit__(manager, type(error), error, error.__traceback__):
            raise
    else:
        type(manager).__exit__(manager, None, None, None)


@contextlib.contextmanager
def by_its_own_methods(manager):
    value = manager.__enter__()
    try:
        yield value
    except BaseException as error:
        if not manager.__exit__(type(error), error, error.__traceback__):
            raise
    else:
        manager.__exit__(None, None, None)


@contextlib.contextmanager
def inside_a_null_context(manager):
    with contextlib.nullcontext(manager) as entered, entered as value:
        yield value


class EndOfTheBlock(Exception):
    pass


@pytest.mark.parametrize("entering", [by_a_with_statement, by_an_exit_stack, by_its_class, by_its_own_methods,
                                      inside_a_null_context],
                         ids=["with", "ExitStack.enter_context", "type(cm).__enter__(cm)", "cm.__enter__()",
                              "inside nullcontext"])
@pytest.mark.parametrize("error", [None, EndOfTheBlock], ids=["block ends", "block raises"])
def test_every_way_of_entering_a_change_makes_it_for_the_block_and_gives_it_back(entering, error):
    setting, seen = Setting(), []
    with contextlib.suppress(EndOfTheBlock):
        with entering(changed(setting)) as value:
            seen.append((value is setting, setting.changed))
            if error is not None:
                raise error
    assert seen == [(True, True)] and not setting.changed


def test_a_press_at_any_line_as_an_exit_stack_enters_a_change_gives_it_back_at_once():
    # enter_context is Python code: a press there after the generator
    # yielded, before the stack holds the exit, had nobody to give the
    # setting back (raised) or waited for the stack's end (held).
    presses, faults = LineEventPresses(WHOLE_CHANGE_CODE), []
    setting, stack = Setting(), contextlib.ExitStack()
    presses.run(lambda: stack.enter_context(changed(setting)))
    stack.close()
    for at in range(presses.events):
        setting, stack = Setting(), contextlib.ExitStack()
        outcome = presses.run(lambda: stack.enter_context(changed(setting)), at=at)
        if setting.changed or not isinstance(outcome, KeyboardInterrupt):
            faults.append("%s: changed %r, %r" % (presses.pressed_where, setting.changed, outcome))
        stack.close()
    assert faults == []


@pytest.fixture
def ctrl_c_raises():
    # What every case here starts from, however the test process was started
    # (a shell's background job ignores SIGINT).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_changes_ended_out_of_turn_leave_ctrl_c_answered(ctrl_c_raises):
    # The first one's give-back leaves the second one's handler in place; the
    # second one's puts back the handler there was before both.
    first, second = changed(Setting()), changed(Setting())
    first.__enter__()
    second.__enter__()
    first.__exit__(None, None, None)
    second.__exit__(None, None, None)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)


def test_a_hold_that_a_library_puts_back_after_its_end_hands_a_press_on(ctrl_c_raises):
    # A library that set a handler of its own inside the hold (left in place
    # as the hold ended) puts back the one it found there: the ended hold's.
    # Counted there, every later press of the process was lost.
    with ctrl_c_held():
        found = signal.signal(signal.SIGINT, lambda signum, frame: None)
    signal.signal(signal.SIGINT, found)
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)


def test_a_give_back_run_late_leaves_a_newer_hold_holding(ctrl_c_raises):
    # A KeyboardInterrupt kept by a notebook keeps a change's generator
    # suspended; the garbage collector closes it later, inside whatever runs
    # then.
    setting, seen = Setting(), []
    kept = changed(setting)
    kept.__enter__()
    try:
        with ctrl_c_held():
            del kept
            gc.collect()
            seen.append(setting.changed)
            signal.raise_signal(signal.SIGINT)
            seen.append(ctrl_c_pressed_while_held())
    except KeyboardInterrupt:
        seen.append("delivered as the hold ended")
    assert seen == [False, True, "delivered as the hold ended"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
