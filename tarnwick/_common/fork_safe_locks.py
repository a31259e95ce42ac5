"""The package's locks across ``os.fork()``: a child never inherits one held,
and a fork never waits for good on the package's account.

A fork copies only the thread that forks. A lock that another thread held at
that instant stays held in the child, where that thread does not exist, and
the child's first use of it waits for good. Two kinds of lock, two rules:

- Leaf locks (``leaf_lock``, ``module_leaf_lock``): locks of a module or of
  an object, held for a few steps of the package's own code, under which no
  other lock of the package is taken, nothing forks and nothing waits for
  another thread. As CPython's ``logging`` does for its own, they are taken
  before the fork and given back after it, in the parent and in the child.

- A factor's lock (``factor_rlock``) is held across a whole call, which may
  run user code (the entry classifier, the feature engineer, a subclass's
  override), download the benchmark or wait on a pool. A fork that waited
  for it deadlocked whenever the call waited, even indirectly, for the
  forking thread (a fork pool's thread replacing a worker while the
  classifier maps over that pool). So a fork waits for calls in flight only
  for ``FORK_WAIT_SECONDS`` in all, holds new calls at their entry meanwhile
  (``before_factor_call``) so that those in flight drain, and does not wait
  at all for a call that runs code that may wait on another thread or on
  the network (``not_waited_for_by_forks``). A factor whose lock it took is
  whole in the child, as before or after any call; one whose call was in
  flight and not waited for is refused there (``InheritedMidCall``).

Why no fork waits for good: it waits for leaf locks, whose holders never
wait for another thread, for factors' locks within one bounded budget, and
for its turn: forks of several threads take the locks one at a time, and a
fork does not wait for the calls of a thread that is forking itself.
A call held at its entry holds no factor's lock that the fork waits for
(only calls not inside another call of their thread are held), and the
package starts its own processes (the fit workers) with ``subprocess``,
whose fork runs no at-fork hook, as joblib's loky does.

Ctrl-C is held across all the hooks of a fork of the main thread and raised
as ``os.fork()`` returns in the parent (``ctrl_c_at_fork``).

Locks that guard what the child does not keep (the parent's fit workers and
fit records, a yfinance download under way) are not taken: their modules
make them anew in the child, so a fork never waits for a worker's start.
"""

import concurrent.futures.thread  # noqa: F401 - as logging, see below
import functools
import logging  # noqa: F401 - its at-fork hook is registered first, see below
import operator
import os
import sys
import threading
import time
import weakref

from tarnwick._common import ctrl_c_at_fork

# How long a fork waits, in all, for the calls on factors in flight in other
# threads; a factor whose call outlasts it is refused in the child.
FORK_WAIT_SECONDS = 1.0
# A call may begin to wait elsewhere while the fork waits for it: looked at
# this often.
_WAIT_SLICE_SECONDS = 0.01

# Weak references to the locks, so that a collected factor costs nothing.
# Read with list(), one step under the GIL: another thread may add meanwhile.
_factor_locks = set()
_leaf_locks = set()
# (module name, attribute): a lock that tests may replace is looked up at the fork.
_module_locks = []
# The forking thread's record from its before-fork hook to its after-fork ones.
_fork = threading.local()
# What the fork's last hook calls in the parent, by C code alone.
_last_steps = []

# Forks take the locks one at a time: two taking them at once each took part
# of them and waited for the other's, as for calls in flight.
_fork_turn = threading.Lock()

# Calls on factors. The gate's lock is held for a few steps only; a fork
# takes it last, so the child sees the counts whole, and makes it anew. It is
# entered as the lock itself, in C: a Ctrl-C inside the condition's Python
# __enter__, once it had taken the lock, left the lock held for good.
_gate_lock = threading.Lock()
_gate = threading.Condition(_gate_lock)
_forks_pending = 0
# Each thread's sections of code a fork does not wait for, innermost last:
# the factor locks its calls held as each began. A stack is changed only by
# its own thread, a step at a time, and read by forks: no lock is needed, so
# none can be left held by a Ctrl-C between two steps.
_sections = {}
# The factor locks each thread entered, pruned to those it still holds.
_calls = threading.local()
# In a forked child: the locks of the factors whose calls were in flight in
# other threads at the fork and were not waited for.
_refused = weakref.WeakSet()


class InheritedMidCall(RuntimeError):
    """A factor used in a forked child while another thread of the parent was
    in a call on it at the fork, which the fork did not wait for."""


_INHERITED_MID_CALL = (
    "This factor was in use by another thread of the parent process when this process was forked, "
    "and the fork did not wait for that call to end (it was running user code, waiting on the network "
    "or on another thread, or took longer than %g s): the factor may be half changed here and is refused "
    "in this process. Pickle the factor in the parent (pickle.dumps) and load it in this process "
    "(pickle.loads), or build it anew here."
)


def _registered(references: set, lock):
    references.add(weakref.ref(lock, references.discard))
    return lock


def factor_rlock() -> threading.RLock:
    """A factor's lock: calls on the factor enter it through
    ``before_factor_call``."""
    return _registered(_factor_locks, threading.RLock())


def leaf_lock() -> threading.Lock:
    """An object's lock held for a few steps of the package's code, under
    which no other lock of the package is taken, nothing forks and nothing
    waits for another thread; taken before every fork."""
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


def _held_factor_locks() -> list:
    """The factor locks this thread holds now, as entered through
    ``before_factor_call`` (a short list: the calls nested in this thread)."""
    entered = getattr(_calls, "entered", None)
    if entered is None:
        entered = _calls.entered = []
    entered[:] = [lock for lock in entered if lock._is_owned()]
    return entered


def before_factor_call(lock) -> None:
    """Called by a call on a factor before it takes the factor's ``lock``.

    Refused in a forked child that inherited the factor mid-call. A call not
    inside another call of this thread waits here while a fork waits for the
    calls in flight, so that they drain: one inside another holds a factor's
    lock already and goes on."""
    if lock in _refused:
        raise InheritedMidCall(_INHERITED_MID_CALL % FORK_WAIT_SECONDS)
    entered = _held_factor_locks()
    if _forks_pending and not entered:
        with _gate_lock:
            while _forks_pending:
                _gate.wait()
    entered.append(lock)


class not_waited_for_by_forks:
    """For a block of a call that runs code which may wait for another
    thread or the network (the entry classifier, the feature engineer, a
    download): a fork meanwhile does not wait for the factors this thread's
    calls hold, and a child refuses them."""

    def __enter__(self):
        _begin_section(tuple(_held_factor_locks()))
        return self

    def __exit__(self, *exc_info):
        _end_section()


def _begin_section(locks) -> None:
    _sections.setdefault(threading.get_ident(), []).append(locks)


def _end_section() -> None:
    stack = _sections.get(threading.get_ident())
    if stack:
        stack.pop()


def _not_waited_for() -> set:
    return {lock for stack in list(_sections.values()) for locks in list(stack) for lock in locks}


def _acquire_within(lock, seconds) -> bool:
    return lock.acquire(timeout=seconds) if seconds > 0 else lock.acquire(False)


def _take_factor_locks(taken: list) -> None:
    """Takes every factor's lock that is free or whose call ends within the
    budget; the child refuses the factors of the others."""
    deadline = time.monotonic() + FORK_WAIT_SECONDS
    seen, busy = set(), []
    while True:
        new = [lock for lock in _factor_tier() if id(lock) not in seen]
        seen.update(map(id, new))
        for lock in new:
            (taken if lock.acquire(False) else busy).append(lock)
        not_waited_for = _not_waited_for()
        waited_for = [lock for lock in busy if lock not in not_waited_for]
        remaining = deadline - time.monotonic()
        if not waited_for or remaining <= 0:
            return
        still = []
        for lock in busy:
            slice_ = min(_WAIT_SLICE_SECONDS, max(0.0, deadline - time.monotonic()))
            if lock not in not_waited_for and _acquire_within(lock, slice_):
                taken.append(lock)
            elif lock.acquire(False):
                taken.append(lock)
            else:
                still.append(lock)
        busy = still


def _take_leaf_locks(taken: list) -> None:
    seen = set()
    new = _leaf_tier()
    while new:
        seen.update(map(id, new))
        for lock in new:
            lock.acquire()
            taken.append(lock)
        # Again for a lock made while the fork waited; one made in the
        # moments no wait gives is made anew in the child.
        new = [lock for lock in _leaf_tier() if id(lock) not in seen]


def _before_fork() -> None:
    global _forks_pending
    _fork.ctrl_c = ctrl_c_at_fork.hold()  # first: no press is raised in a hook from here on
    _fork.taken = taken = []
    # Another thread's fork does not wait for the calls of a forking thread.
    _begin_section(tuple(_held_factor_locks()))
    _fork.section = True
    with _gate_lock:
        _forks_pending += 1
        # Counted: the after-fork hook counts back only what this one counted.
        _fork.counted = True
    # Another fork's turn lasts its bounded wait; it does not wait for this
    # thread's calls (above), and this thread holds no leaf lock.
    _fork_turn.acquire()
    taken.append(_fork_turn)
    _take_factor_locks(taken)
    _take_leaf_locks(taken)
    _gate_lock.acquire()  # last: the child sees the gate's counts whole
    taken.append(_gate_lock)


def _give_back() -> list:
    taken, _fork.taken = getattr(_fork, "taken", []), []
    for lock in reversed(taken):
        lock.release()
    return taken


def _end_fork_section() -> None:
    if getattr(_fork, "section", False):
        _fork.section = False
        _end_section()


def _after_fork_in_parent() -> None:
    global _forks_pending
    _give_back()
    _end_fork_section()
    if getattr(_fork, "counted", False):
        _fork.counted = False
        with _gate_lock:
            _forks_pending -= 1
            _gate.notify_all()
    # The hold stays in place to the end of the hooks: the last one puts the
    # handler back and hands the presses on.
    _last_steps[:] = ctrl_c_at_fork.hand_over_steps(getattr(_fork, "ctrl_c", None))
    _fork.ctrl_c = None


def _after_fork_in_child() -> None:
    global _gate, _gate_lock, _forks_pending
    taken = set(map(id, _give_back()))
    _gate_lock = threading.Lock()
    _gate = threading.Condition(_gate_lock)
    _forks_pending = 0
    _fork.counted = False
    # The forking thread's sections go on in the child; the other threads
    # are not there.
    mine = threading.get_ident()
    for ident in [ident for ident in _sections if ident != mine]:
        del _sections[ident]
    _end_fork_section()
    for lock in _factor_tier():
        if id(lock) not in taken:
            # Its call was in flight in a thread the child does not have.
            lock._at_fork_reinit()
            _refused.add(lock)
    for lock in _leaf_tier():
        if id(lock) not in taken and hasattr(lock, "_at_fork_reinit"):
            lock._at_fork_reinit()
    _last_steps.clear()
    ctrl_c_at_fork.drop_in_child(getattr(_fork, "ctrl_c", None))
    _fork.ctrl_c = None


# Registered after those of logging and of the thread pools of
# concurrent.futures (imported above, the standard library's only other hooks
# that take a lock before a fork), so called before them: CPython runs the
# before-fork hooks last registered first, and the after-fork hooks in the
# order registered. A thread that logs, or starts a pool's thread (a yfinance
# download), under one of these locks then never waits for a lock that the
# fork has taken, and Ctrl-C is held across logging's hooks too.
os.register_at_fork(before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child)
# The hand-over of the presses held, by C code alone: the KeyboardInterrupt
# is raised as os.fork() returns. Python code after it raised it inside a hook.
os.register_at_fork(after_in_parent=functools.partial(sorted, _last_steps, key=operator.call))
