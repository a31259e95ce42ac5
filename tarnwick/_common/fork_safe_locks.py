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

Code that runs in the forking thread while its own fork runs these hooks (a
signal handler, a ``__del__`` run by a collection) never waits for that
fork: the locks a fork takes are reentrant, so such code goes through those
its fork holds, its calls on factors pass the gate that holds other threads'
new calls, and a fork it starts nests inside the one under way (each
thread keeps a stack of its forks' records). A call of the forking thread
itself that is under way at the fork is refused in the child as long as
that call has not ended there (a handler that forked inside ``update()``
would otherwise hand its child the bars half added).

Ctrl-C is held across all the hooks of a fork of the main thread and raised
as ``os.fork()`` returns in the parent (``ctrl_c_at_fork``).

Locks that guard what the child does not keep (the parent's fit workers and
fit records, a yfinance download under way) are not taken: their modules
make them anew in the child, so a fork never waits for a worker's start.
"""

import _strptime
import _thread
import concurrent.futures.thread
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
# Each thread's forks under way, from the before-fork hook to the after-fork
# ones, innermost last: a signal handler or a ``__del__`` run inside a fork's
# hooks may fork again.
_forks_here = threading.local()
# What the fork's last hook calls in the parent, by C code alone.
_last_steps = []

# Forks take the locks one at a time: two taking them at once each took part
# of them and waited for the other's, as for calls in flight. Reentrant, as
# every lock a fork takes: a fork nested in the hooks of its thread's fork
# goes through.
_fork_turn = threading.RLock()

# Calls on factors. The gate's lock is held for a few steps only; a fork
# takes it last, so the child sees the counts whole, and makes it anew. It is
# entered as the lock itself, in C: a Ctrl-C inside the condition's Python
# __enter__, once it had taken the lock, left the lock held for good.
_gate_lock = threading.RLock()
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
# In a forked child: the locks of the factors whose calls were under way in
# the forking thread itself; refused until that call ends here.
_refused_until_released = weakref.WeakSet()


class InheritedMidCall(RuntimeError):
    """A factor used in a forked child while another thread of the parent was
    in a call on it at the fork, which the fork did not wait for."""


_INHERITED_MID_CALL = (
    "This factor was in use by another thread of the parent process when this process was forked, "
    "and the fork did not wait for that call to end (it was running user code, waiting on the network "
    "or on another thread, or took longer than %g s): the factor may be half changed here and is refused "
    "in this process. %s"
)
_IN_THE_FORKING_CALL = (
    "This factor was in a call of the very thread that forked this process (code run inside that call, "
    "such as a signal handler, forked it): the factor may be half changed here and is refused in this "
    "process until that call ends. %s"
)
_WHAT_TO_DO = (
    "Pickle the factor in the parent (pickle.dumps) and load it in this process (pickle.loads), or build "
    "it anew here; a factor holding a FeatureEngineer cannot be pickled and is built anew. A helper "
    "forked while another thread fits or reads a study may hang inside SQLite even before it reads one: "
    "start such helpers with multiprocessing's \"forkserver\" or \"spawn\" start method."
)


def _registered(references: set, lock):
    references.add(weakref.ref(lock, references.discard))
    return lock


def factor_rlock() -> threading.RLock:
    """A factor's lock: calls on the factor enter it through
    ``before_factor_call``."""
    return _registered(_factor_locks, threading.RLock())


class LeafLock(_thread.RLock):
    """A leaf lock (see ``leaf_lock``). Reentrant, so that a signal handler
    or a ``__del__`` run in the forking thread while its fork holds the lock
    goes through, as may a fork started by such code inside the lock."""

    def locked(self) -> bool:
        """Whether some thread holds it (as ``threading.Lock.locked``)."""
        if self._is_owned():
            return True
        if self.acquire(False):
            self.release()
            return False
        return True


def leaf_lock() -> LeafLock:
    """An object's lock held for a few steps of the package's code, under
    which no other lock of the package is taken, nothing forks and nothing
    waits for another thread; taken before every fork."""
    return _registered(_leaf_locks, LeafLock())


def module_leaf_lock(module_name: str, attribute: str) -> None:
    """The module's lock ``attribute`` is a leaf lock (see ``leaf_lock``)."""
    _module_locks.append((module_name, attribute))


def _reentrant_module_lock(module, attribute: str) -> None:
    """Makes another module's leaf lock a ``LeafLock``, taken under the old
    one: a thread that waited for the old one meanwhile still gets it once."""
    with getattr(module, attribute):
        setattr(module, attribute, LeafLock())
    module_leaf_lock(module.__name__, attribute)


# CPython's date parsing holds this one for a few steps, and pandas parses
# dates as update() resamples: taken at a fork, so a child never waits for it.
_reentrant_module_lock(_strptime, "_cache_lock")
# The thread pools' lock is taken by their own at-fork hook, a plain lock that
# a fork started inside the hooks of its thread's fork (by a signal handler
# in logging's hook) would wait for good. The pools use a leaf lock from now
# on; the old one, left to that hook alone, guards nothing and is lent to
# such a nested fork (``_ForkRecord.lent``).
_pools_fork_lock = concurrent.futures.thread._global_shutdown_lock
_reentrant_module_lock(concurrent.futures.thread, "_global_shutdown_lock")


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
        raise InheritedMidCall(_INHERITED_MID_CALL % (FORK_WAIT_SECONDS, _WHAT_TO_DO))
    if lock in _refused_until_released:
        if lock._is_owned():
            raise InheritedMidCall(_IN_THE_FORKING_CALL % _WHAT_TO_DO)
        _refused_until_released.discard(lock)  # the call ended here: the factor is whole again
    entered = _held_factor_locks()
    # The forking thread's own code inside its fork's hooks goes on: the fork
    # waits for it to return.
    if _forks_pending and not entered and not _records():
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


def _take_factor_locks(taken: list, deadline: float) -> None:
    """Takes every factor's lock that is free or whose call ends by the
    deadline; the child refuses the factors of the others."""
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


class _ForkRecord:
    """One fork under way in this thread: what its hooks took and counted."""

    def __init__(self, ctrl_c):
        self.ctrl_c = ctrl_c
        self.taken = []
        self.own_calls = ()
        self.section = False
        self.counted = False
        # Whether the thread pools' old lock, taken by the hook of an outer
        # fork of this thread, was given back for this one's hook to take.
        self.lent = False


def _records() -> list:
    records = getattr(_forks_here, "records", None)
    if records is None:
        records = _forks_here.records = []
    return records


def _before_fork() -> None:
    global _forks_pending
    # First: no press is raised in a hook from here on.
    record = _ForkRecord(ctrl_c_at_fork.hold())
    # Counted from here: forks of several threads at once wait their turns
    # within one budget, not one each.
    deadline = time.monotonic() + FORK_WAIT_SECONDS
    _records().append(record)
    # Another thread's fork does not wait for the calls of a forking thread;
    # the child refuses them while they last (see ``_after_fork_in_child``).
    record.own_calls = tuple(_held_factor_locks())
    _begin_section(record.own_calls)
    record.section = True
    with _gate_lock:
        _forks_pending += 1
        # Counted: the after-fork hook counts back only what this one counted.
        record.counted = True
    # Another fork's turn lasts its bounded wait; it does not wait for this
    # thread's calls (above), and this thread holds no leaf lock.
    _fork_turn.acquire()
    record.taken.append(_fork_turn)
    _take_factor_locks(record.taken, deadline)
    _take_leaf_locks(record.taken)
    _gate_lock.acquire()  # last: the child sees the gate's counts whole
    record.taken.append(_gate_lock)
    if len(_records()) > 1 and _pools_fork_lock.locked():
        # Only the thread pools' hook of this thread's outer fork holds it.
        _pools_fork_lock.release()
        record.lent = True


def _this_fork():
    """The innermost fork under way in this thread (None where its before
    hook did not get as far as recording it)."""
    records = _records()
    return records[-1] if records else None


def _end_record(record) -> list:
    """Gives back what the fork took and ends its section; its record leaves
    the thread's stack. What it took, in the order taken."""
    taken, record.taken = record.taken, []
    for lock in reversed(taken):
        lock.release()
    if record.section:
        record.section = False
        _end_section()
    records = _records()
    if records and records[-1] is record:
        records.pop()
    if record.lent:
        record.lent = False
        _pools_fork_lock.acquire()  # the outer fork's hook gives it back
    return taken


def _after_fork_in_parent() -> None:
    global _forks_pending
    record = _this_fork()
    if record is None:
        return
    _end_record(record)
    if record.counted:
        record.counted = False
        with _gate_lock:
            _forks_pending -= 1
            _gate.notify_all()
    # The hold stays in place to the end of the hooks: the last one puts the
    # handler back and hands the presses on.
    _last_steps[:] = ctrl_c_at_fork.hand_over_steps(record.ctrl_c)
    record.ctrl_c = None


def _after_fork_in_child() -> None:
    global _gate, _gate_lock, _forks_pending
    record = _this_fork()
    if record is None:
        return
    taken = set(map(id, _end_record(record)))
    _gate_lock = threading.RLock()
    _gate = threading.Condition(_gate_lock)
    # Forks of this thread still under way (this one ran inside their hooks)
    # count back as they end.
    outer = _records()
    _forks_pending = sum(1 for each in outer if each.counted)
    # The forking thread's sections go on in the child; the other threads
    # are not there.
    mine = threading.get_ident()
    for ident in [ident for ident in _sections if ident != mine]:
        del _sections[ident]
    for lock in _factor_tier():
        if id(lock) not in taken:
            # Its call was in flight in a thread the child does not have.
            lock._at_fork_reinit()
            _refused.add(lock)
    # Under way in this very thread: the call goes on here and gives its lock
    # back as it ends, whole.
    for lock in record.own_calls:
        _refused_until_released.add(lock)
    for lock in _leaf_tier():
        if id(lock) not in taken and hasattr(lock, "_at_fork_reinit"):
            lock._at_fork_reinit()
    _last_steps.clear()
    ctrl_c_at_fork.drop_in_child(record.ctrl_c)
    record.ctrl_c = None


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
