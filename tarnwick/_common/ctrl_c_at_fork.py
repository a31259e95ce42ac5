"""Ctrl-C held across the at-fork hooks of a fork made by the main thread.

A press raised inside an at-fork hook is lost: CPython prints it as
"Exception ignored" and forks all the same. Raised inside logging's hooks it
also left logging's module lock held, and every later log call of any thread
waited for good. So from the package's first before-fork hook (``hold``) to
its last after-fork hook the main thread's SIGINT handler counts presses
instead, and in the parent the count is handed to the handler there was as
``os.fork()`` returns; in the child the presses were the parent's.

The hand-over runs as C code alone (``hand_over_steps``): Python code after
the handler is put back would raise a press inside the hook again, and
``signal.signal`` itself first runs the handlers of presses pending, which
the holding handler still counts there. Only the main thread receives
presses; a fork of another thread holds nothing.
"""

from __future__ import annotations

import _thread
import collections
import functools
import operator
import signal
import threading


def _deliver_default():
    # SIGINT's default action ends the process, as the press would have.
    signal.raise_signal(signal.SIGINT)


class _ForkHold:
    """The SIGINT handler while a fork's hooks run: it notes each press and
    what hands it on once the handler there was is back in place."""

    def __init__(self, previous):
        self.previous = previous
        if callable(previous):
            self._hand_on = _thread.interrupt_main
        elif previous == signal.SIG_DFL:
            self._hand_on = _deliver_default
        else:
            self._hand_on = None  # SIG_IGN: nothing to hand on
        self.presses = []

    def __call__(self, signum, frame):
        # One step of C code, whatever ran before it: no press is raised here.
        if self._hand_on is not None:
            self.presses.append(self._hand_on)


def hold():
    """Holds Ctrl-C from now on in the main thread; None elsewhere or where
    Python did not install SIGINT's handler."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        return None
    held = _ForkHold(previous)
    signal.signal(signal.SIGINT, held)
    return held


def hand_over_steps(held) -> list:
    """The steps, to be called in order by C code after the fork's last
    Python hook in the parent: the handler there was put back (its check of
    pending presses still meets the hold), then each press the hold noted,
    the late ones included, handed on. A KeyboardInterrupt is then raised as
    ``os.fork()`` returns, once however many presses came."""
    if held is None:
        return []
    put_back = functools.partial(signal.signal, signal.SIGINT, held.previous)
    # The map reads the list of presses as it is called, after the put-back.
    hand_on = functools.partial(collections.deque, map(operator.call, held.presses), maxlen=0)
    return [functools.partial(collections.deque, map(operator.call, (put_back, hand_on)), maxlen=0)]


def drop_in_child(held) -> None:
    """In the child, the handler there was goes back; the presses held were
    the parent's."""
    if held is not None and signal.getsignal(signal.SIGINT) is held:
        signal.signal(signal.SIGINT, held.previous)
