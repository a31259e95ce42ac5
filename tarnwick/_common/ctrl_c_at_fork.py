"""Ctrl-C held across the at-fork hooks of a fork made by the main thread.

A press raised inside an at-fork hook is lost: CPython prints it as
"Exception ignored" and forks all the same. Raised inside logging's hooks it
also left logging's module lock held, and every later log call of any thread
waited for good. So from the package's first before-fork hook (``hold``) to
its last after-fork hook the main thread's SIGINT handler notes presses
instead, and in the parent they are handed to the handler there was as
``os.fork()`` returns; in the child the presses were the parent's.

Both ends are calls into C alone (``_signal``'s functions, not ``signal``'s
Python wrappers, which convert handlers through ``enum``): the hold is the
first call of the first hook, the handler that notes presses is a dict's own
``__setitem__``, and the hand-over (``hand_over_steps``) runs after the last
Python hook. A press lands outside the hold only in the few steps before the
hold is in place, where CPython raises it inside the hook. Only the main
thread receives presses; a fork of another thread holds nothing.
"""

from __future__ import annotations

import _signal
import _thread
import collections
import functools
import itertools
import operator

_SIGINT = _signal.SIGINT


class _Held:
    """What a fork's hold replaced, and the presses it noted: SIGINT's entry
    holds the frame of the last press, or None where none came. The entry is
    there from the start, so that iterators made before a press still read it
    (a dict that grows breaks them)."""

    __slots__ = ("previous", "pressed", "handler")

    def __init__(self, previous, pressed, handler):
        self.previous = previous
        self.pressed = pressed
        self.handler = handler


def hold():
    """Holds Ctrl-C from now on in the main thread; None elsewhere or where
    Python did not install SIGINT's handler."""
    pressed = {_SIGINT: None}
    handler = pressed.__setitem__  # called as handler(signum, frame), in C
    try:
        if _signal.getsignal(_SIGINT) is None:
            return None  # not Python's handler: none to put back
        previous = _signal.signal(_SIGINT, handler)
    except ValueError:
        return None  # not the main thread: it receives no press
    return _Held(previous, pressed, handler)


def _hand_on(previous):
    if callable(previous):
        return _thread.interrupt_main  # raised as the handler there was would
    if previous == _signal.SIG_DFL:
        return _signal.raise_signal  # SIGINT's default action ends the process
    return None  # SIG_IGN: nothing to hand on


def hand_over_steps(held) -> list:
    """The steps, to be called in order by C code after the fork's last
    Python hook in the parent: the handler there was put back (its check of
    pending presses still meets the hold), then the press noted, the late
    ones included, handed on. A KeyboardInterrupt is then raised as
    ``os.fork()`` returns, once however many presses came."""
    if held is None:
        return []
    steps = [functools.partial(_signal.signal, _SIGINT, held.previous)]
    hand_on = _hand_on(held.previous)
    if hand_on is not None:
        # Read as it is called, after the put-back: SIGINT where a press came.
        pressed = itertools.compress(held.pressed, held.pressed.values())
        steps.append(functools.partial(collections.deque, map(hand_on, pressed), maxlen=0))
    steps.append(held.pressed.clear)  # drops the frame a press noted
    return [functools.partial(collections.deque, map(operator.call, steps), maxlen=0)]


def drop_in_child(held) -> None:
    """In the child, the handler there was goes back; the presses held were
    the parent's."""
    if held is not None and _signal.getsignal(_SIGINT) is held.handler:
        _signal.signal(_SIGINT, held.previous)
    if held is not None:
        held.pressed.clear()
