"""The package's locks across ``os.fork()``: a child never inherits one held.

A fork copies only the thread that forks. A lock that another thread held
at that instant stays held in the child, where that thread does not exist:
the child's first call on the factor waited for good (20 of 20 forks beside
a thread looping ``update()`` and ``predict()``). As CPython's ``logging``
does for its own locks, they are taken before the fork and given back after
it, in the parent and in the child, where the forking thread holds them. A
fork so waits for the calls in flight in other threads (and for no more), and
the child sees each factor as it was before such a call or after it, never
half of it.

Two kinds, taken in this order:

- every factor's lock (``factor_rlock``), an RLock: a fork from inside a
  call on a factor re-enters it;
- the leaf locks (``leaf_lock``, ``module_leaf_lock``): locks of a module or
  of an object under which no other lock of the package is taken.

Why no fork can wait in a cycle: no code of the package holds two factors'
locks at once, nor takes a factor's lock under a leaf lock, and leaf locks
never nest. A thread that holds one of them therefore never waits for a lock
the fork has taken already: it ends its step and gives the lock up. The
forking thread itself may hold a factor's lock (re-entered), never a leaf
lock: nothing forks under one. The package starts its processes (the fit
workers) with ``subprocess``, whose fork runs no at-fork hook (no
``preexec_fn``), as joblib's loky does.

A lock made while a fork takes the others (a factor used for the first time
in another thread meanwhile) is made anew in the child: nobody there holds it.
Ctrl-C pressed while a fork waits is held, and raised as ``os.fork()``
returns in the parent.

Locks that guard what the child does not keep (the parent's fit workers and
fit records, a yfinance download under way) are not taken: their modules
make them anew in the child, so a fork never waits for a worker's start.
"""

import _thread
import collections
import concurrent.futures.thread  # noqa: F401 - as logging, see below
import functools
import logging  # noqa: F401 - its at-fork hook is registered first, see below
import operator
import os
import signal
import sys
import threading
import weakref

from tarnwick._common.ctrl_c_held import give_back_ctrl_c, hold_ctrl_c

# Weak references to the locks, so that a collected factor costs nothing.
# Read with list(), one step under the GIL: another thread may add meanwhile.
_factor_locks = set()
_leaf_locks = set()
# (module name, attribute): a lock that tests may replace is looked up at the fork.
_module_locks = []
_taken = threading.local()
# What the fork's last hook calls: the hand-over of the presses it held.
_interrupts = []


def _registered(references: set, lock):
    references.add(weakref.ref(lock, references.discard))
    return lock


def factor_rlock() -> threading.RLock:
    """A factor's lock, taken before every fork of the process."""
    return _registered(_factor_locks, threading.RLock())


def leaf_lock() -> threading.Lock:
    """An object's lock under which no other lock of the package is taken and
    nothing forks; taken before every fork, after the factors'."""
    return _registered(_leaf_locks, threading.Lock())


def module_leaf_lock(module_name: str, attribute: str) -> None:
    """The module's lock ``attribute`` is a leaf lock (see ``leaf_lock``)."""
    _module_locks.append((module_name, attribute))


def _alive(references: set) -> list:
    return [lock for lock in (reference() for reference in list(references)) if lock is not None]


def _factor_tier() -> list:
    return _alive(_factor_locks)


def _leaf_tier() -> list:
    modules = (getattr(sys.modules.get(name), attribute, None) for name, attribute in _module_locks)
    return _alive(_leaf_locks) + [lock for lock in modules if hasattr(lock, "acquire")]


_try = operator.methodcaller("acquire", False)
_wait = operator.methodcaller("acquire")
_release = operator.methodcaller("release")


def _take_all() -> None:
    taken = _taken.locks = []
    _taken.ctrl_c = None
    _interrupts.clear()
    seen = set()
    for tier in (_factor_tier, _leaf_tier):
        new = tier()
        while new:
            seen.update(map(id, new))
            # Each taken and recorded in one step of C code: a Ctrl-C (run
            # by the interpreter between two steps of Python code) never
            # lands between the two, which left a lock held for good.
            first = len(taken)
            taken.extend(filter(_try, new))
            if len(taken) - first == len(new):
                break
            got = set(map(id, taken[first:]))
            busy = [lock for lock in new if id(lock) not in got]
            # Ctrl-C held while the fork waits for another thread's call:
            # raised in a hook, it is lost (CPython prints a hook's error and
            # forks all the same). Delivered as the fork returns.
            if _taken.ctrl_c is None:
                _taken.ctrl_c = hold_ctrl_c()
            taken.extend(filter(_wait, busy))
            # Again for a lock made while the fork waited; one made in the
            # moments no wait gives is made anew in the child.
            new = [lock for lock in tier() if id(lock) not in seen]


def _give_back() -> tuple:
    """The locks taken, given back, and the count of the presses held."""
    taken, _taken.locks = getattr(_taken, "locks", []), []
    collections.deque(map(_release, reversed(taken)), maxlen=0)  # one step of C code, as taken
    held, _taken.ctrl_c = getattr(_taken, "ctrl_c", None), None
    return taken, give_back_ctrl_c(held)


def _give_back_in_parent() -> None:
    if _give_back()[1]:
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler):
            _interrupts.append(_thread.interrupt_main)
        elif handler == signal.SIG_DFL:
            # The press ends the process, as it would have during the wait.
            _interrupts.append(functools.partial(signal.raise_signal, signal.SIGINT))


def _give_back_in_child() -> None:
    # The presses held were the parent's.
    taken = set(map(id, _give_back()[0]))
    for lock in _factor_tier() + _leaf_tier():
        if id(lock) not in taken and hasattr(lock, "_at_fork_reinit"):
            lock._at_fork_reinit()


# Registered after those of logging and of the thread pools of
# concurrent.futures (imported above, the standard library's only other hooks
# that take a lock before a fork), so called before them: CPython runs the
# before-fork hooks last registered first. A thread that logs, or starts a
# pool's thread (a yfinance download), under one of these locks then never
# waits for a lock that the fork has taken.
os.register_at_fork(before=_take_all, after_in_parent=_give_back_in_parent, after_in_child=_give_back_in_child)
# The presses that a fork held, handed to the main thread's handler after the
# hook above, by C code alone: the KeyboardInterrupt is raised as os.fork()
# returns. Python code after the hand-over raised it inside a hook.
os.register_at_fork(after_in_parent=functools.partial(sorted, _interrupts, key=operator.call))
