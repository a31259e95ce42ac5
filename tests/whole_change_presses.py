"""Ctrl-C pressed at every line event of a call that changes settings for a
block and gives them back (``whole_change``, ``entered_whole``): the lines
of the package, and those its ``with`` statements run in ``contextlib`` and
in a library's ``__enter__`` and ``__exit__``. Each press is judged twice:
while its KeyboardInterrupt is kept, as a notebook keeps it, and once that
has gone (dropped and collected: a generator the press left open runs its
give-back then) with a newer SIGINT handler in place, which a late give-back
must leave as it is. And Ctrl-C pressed as a context manager's Python entry
returns, where no line event lands (``pressed_as_its_entry_returns``)."""

import contextlib
import gc
import inspect
import logging
import signal
import sys
import threading
import warnings

import numpy as np

from line_event_presses import LineEventPresses, count_line_events
from tarnwick._common.logs import PACKAGE_LOGGER_NAME


def process_settings() -> dict:
    """The process-wide settings that the package changes for a block."""
    logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    return {
        "numpy's error settings": np.geterr(),
        "the warnings filters": [tuple(entry) for entry in warnings.filters],
        "the package logger (disabled, level, handlers)": (logger.disabled, logger.level, list(logger.handlers)),
    }


class NewerHandler:
    """A SIGINT handler set after the call: it counts what reaches it."""

    def __init__(self):
        self.presses = 0

    def __call__(self, signum, frame):
        self.presses += 1


def _differences(before: dict, now: dict, when: str) -> list:
    return ["%s %s: %r, before %r" % (name, when, now[name], before[name])
            for name in before if now[name] != before[name]]


def _one_press(site, at, files) -> list:
    call, site_state = site()

    def state():
        return {**process_settings(), **site_state()}

    before = state()
    presses = LineEventPresses(files, context_managers_too=True)
    handler_at_the_end = []

    def pressed_call():
        try:
            call()
        finally:
            handler_at_the_end.append(signal.getsignal(signal.SIGINT))

    kept = presses.run(pressed_call, at=at)
    faults = [] if isinstance(kept, KeyboardInterrupt) else ["no KeyboardInterrupt (%r)" % (kept,)]
    if handler_at_the_end != [signal.default_int_handler]:
        faults.append("the SIGINT handler as the call ended: %r" % handler_at_the_end)
    faults += _differences(before, state(), "while the interrupt is kept")
    newer = NewerHandler()
    signal.signal(signal.SIGINT, newer)
    try:
        del kept
        gc.collect()
        if signal.getsignal(signal.SIGINT) is not newer or newer.presses:
            faults.append("once the interrupt went, the SIGINT handler %r (%d presses reached the newer one)"
                          % (signal.getsignal(signal.SIGINT), newer.presses))
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    faults += _differences(before, state(), "once the interrupt went")
    return ["%s: %s" % (presses.pressed_where, fault) for fault in faults]


def faults_of_presses_at_every_line(site, files=None) -> list:
    """``site()`` gives a fresh ``(call, site_state)``: ``call()`` makes the
    change for a block once, ``site_state()`` is a dict of what the site
    changes besides the process settings (``dict`` for nothing else). Each
    line event of the call (of the package's files, or of ``files``) pressed
    in turn, up to the first press that leaves a fault (a lock that one left
    taken would hold every later call): its faults, or none. Runs with
    Python's own SIGINT handler, set here; the process settings are put
    back as it ends."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with _settings_put_back():
            site()[0]()  # what it imports on its first run, imported
            events = count_line_events(site()[0], files, context_managers_too=True)
            assert events, "the call ran no line of ours"
            with _older_objects_set_aside():
                for at in range(events):
                    faults = _one_press(site, at, files)
                    if faults:
                        return ["press %d of %d at %s" % (at + 1, events, fault) for fault in faults]
        return []
    finally:
        signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _older_objects_set_aside():
    """A collection after each press, at the cost of the objects made since:
    the libraries' objects are set aside from it (a full collection of them
    takes some 60 ms). Objects that others set aside stay so; the
    collections then take their time."""
    if gc.get_freeze_count():
        yield
        return
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@contextlib.contextmanager
def _settings_put_back():
    """The process settings as they were, whatever a press left."""
    logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    disabled, level, handlers = logger.disabled, logger.level, list(logger.handlers)
    try:
        with warnings.catch_warnings(), np.errstate():
            yield
    finally:
        logger.disabled, logger.handlers[:] = disabled, handlers
        logger.setLevel(level)


# The wait of the block entered by ``pressed_as_its_entry_returns``: a press
# held to the block's end comes only after it has ended on its own.
BLOCK_WAIT_SECONDS = 30.0


def pressed_as_its_entry_returns(manager):
    """``with manager:`` around a block that waits for an event nobody sets,
    Ctrl-C pressed as the Python code that the ``with`` calls to enter
    ``manager`` (``contextlib``'s ``__enter__``) returns the value its
    generator yielded: after the yield, before the ``with`` has taken the
    exit, as a real press lands once that call is back. ``(the
    KeyboardInterrupt it ended by, kept as a notebook keeps it, else "no
    KeyboardInterrupt"; whether the block's wait ended on its own)``, the
    latter a list: empty when the interrupt came before the wait's end."""
    caller = sys._getframe()
    ended_on_its_own = []

    def returning(frame, event, arg):
        if event == "return":
            sys.settrace(None)
            signal.raise_signal(signal.SIGINT)
        return returning

    def called(frame, event, arg):
        # A generator's own frame is left out: raised as it yields, an
        # error skips the generator's handlers, which no real press does.
        if frame.f_back is caller and not frame.f_code.co_flags & inspect.CO_GENERATOR:
            return returning
        return None

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.settrace(called)
    try:
        with manager:
            sys.settrace(None)
            ended_on_its_own.append(not threading.Event().wait(BLOCK_WAIT_SECONDS))
        return "no KeyboardInterrupt", ended_on_its_own
    except KeyboardInterrupt as interrupt:
        return interrupt, ended_on_its_own
    finally:
        sys.settrace(None)
        signal.signal(signal.SIGINT, previous)
