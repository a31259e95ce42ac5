"""Ctrl-C pressed at a chosen moment of the main thread, as a notebook's user
presses it."""

import contextlib
import signal
import sys
import threading

from study_processes import wait_until

# Past this, a join that was never interrupted gives up: the test fails on it.
JOIN_SECONDS = 60
_WAITING_IN_JOIN = {"join", "_wait_for_tstate_lock"}


@contextlib.contextmanager
def ctrl_c_raising_keyboard_interrupt():
    """Python's own Ctrl-C handler (KeyboardInterrupt) for the block, whatever
    this process inherited: a shell starts a job in the background (``cmd &``,
    nohup, a CI runner) with SIGINT ignored, and Python then installs none."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def dropping_ctrl_c_in_finalizers(report_unraisable):
    """The unraisable hook for a test that presses Ctrl-C: one that lands in
    a finalizer (a ``__del__``, a weakref callback) is dropped there by
    Python, which reports it as unraisable ("Exception ignored in ..."), and
    pytest would fail the test on that report. Other unraisable errors go to
    ``report_unraisable`` still, with Ctrl-C held off meanwhile so that a
    second press cannot land inside the report itself. Put back the earlier
    hook once no press can come."""

    def report(unraisable):
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            return
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            report_unraisable(unraisable)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

    return report


def ctrl_c_in_join(thread):
    """Ctrl-C pressed while this (the main) thread waits in ``thread.join()``,
    as in a notebook whose cell waits for a fitting thread. Afterwards, on
    Python 3.11, ``thread.is_alive()`` is False and ``join()`` returns at
    once, while the thread still runs."""
    main = threading.main_thread().ident

    def press():
        # Once the main thread blocks in the join, never before it.
        wait_until(lambda: sys._current_frames()[main].f_code.co_name in _WAITING_IN_JOIN)
        signal.pthread_kill(main, signal.SIGINT)

    presser = threading.Thread(target=press)
    with ctrl_c_raising_keyboard_interrupt():
        presser.start()
        try:
            try:
                thread.join(JOIN_SECONDS)
            except KeyboardInterrupt:
                return
            raise AssertionError("the join ended without the Ctrl-C")
        finally:
            presser.join()


def pressing_as_the_hook_begins(hook, forking_code, pressed):
    """A trace function (for ``sys.settrace``) that presses Ctrl-C once, in
    this process, as the at-fork hook ``hook`` begins in a fork that the code
    ``forking_code`` makes; it notes the press in the list ``pressed``."""

    def press(frame, event, arg):
        if event == "call" and frame.f_code is hook.__code__ and frame.f_back is not None \
                and frame.f_back.f_code is forking_code and not pressed:
            pressed.append(hook.__qualname__)
            signal.raise_signal(signal.SIGINT)
        return None

    return press


def interrupted_at_its_first_call(function):
    """``function`` whose first call raises KeyboardInterrupt instead: a
    Ctrl-C landing there (in a notebook two come a few milliseconds apart)."""
    calls = []

    def first_call_interrupted(*args, **kwargs):
        if not calls:
            calls.append(args)
            raise KeyboardInterrupt
        return function(*args, **kwargs)

    return first_call_interrupted


def interrupted_as_it_returns(function):
    """``function`` whose first call, once done, raises KeyboardInterrupt
    instead of returning: a Ctrl-C landing at its very end."""
    calls = []

    def done_then_interrupted(*args, **kwargs):
        result = function(*args, **kwargs)
        if not calls:
            calls.append(args)
            raise KeyboardInterrupt
        return result

    return done_then_interrupted


class InterruptedAtItsFirstTake:
    """A lock whose first take raises KeyboardInterrupt instead: a Ctrl-C
    landing as it is taken. Later takes take the lock."""

    def __init__(self, lock):
        self._lock = lock
        self._takes = 0

    def __enter__(self):
        self._takes += 1
        if self._takes == 1:
            raise KeyboardInterrupt
        return self._lock.__enter__()

    def __exit__(self, *error):
        return self._lock.__exit__(*error)
