"""Every operation on a study file as one step for Ctrl-C, and SQLite's lock
waits in short slices.

Measured need: a Ctrl-C that landed inside SQLAlchemy, optuna's storage or
sqlite3 broke the process or the file for good. Cut in the ORM's one-time
set-up (its first loader strategies, built in the process's first query),
every later call failed until a restart (``AttributeError: strategy``); cut
while a statement ran, the kept traceback held the statement, which kept
SQLite's file open after its connection was closed, and every erase of the
process was refused. So each storage operation runs with Ctrl-C held
(``tarnwick._common.ctrl_c_held``), and a press is delivered as it ends, in
the package's own code.

SQLite waits for another process's lock inside C, where no Ctrl-C is seen: a
press came 26 to 36 s late beside a database browser holding a write
transaction. Connections therefore wait ``LOCK_WAIT_SLICE_SECONDS`` at most,
and an operation refused a lock is made again (SQLite wrote nothing for it)
until its whole lock timeout has passed, unless a press came meanwhile: the
hold then ends with the operation, and the press ends the call. A thread
other than the main one (the heartbeat's) gives up the same way once it is
told to stop (``give_up_waiting_when``).

Hand-written for that measured need: no retry library hands a step a Ctrl-C
hold of its own and a reason to stop between two slices."""

from __future__ import annotations

import functools
import random
import threading
import time

from tarnwick._common.ctrl_c_held import ctrl_c_held, ctrl_c_pressed_while_held
from tarnwick._study.file_errors import SQLITE_BUSY, primary_code
from tarnwick._study import lock_timeout as lock_timeouts

# The longest SQLite waits for a lock in C before the step looks for a press.
LOCK_WAIT_SLICE_SECONDS = 0.25
# Between two slices: an instant, so that a lock SQLite refuses at once
# (a stale snapshot) is not asked for in a busy loop.
_PAUSE_SECONDS = (0.001, 0.01)

_this_thread = threading.local()


def inside_a_step() -> bool:
    """Whether this thread is inside ``one_step``."""
    return getattr(_this_thread, "depth", 0) > 0


def _told_to_give_up() -> bool:
    give_up = getattr(_this_thread, "give_up", None)
    return ctrl_c_pressed_while_held() or (give_up is not None and give_up())


def give_up_waiting_when(predicate) -> None:
    """This thread's steps stop waiting for a lock once ``predicate()`` is
    True (a thread that no Ctrl-C reaches: its owner tells it to stop)."""
    _this_thread.give_up = predicate


def waited_for_a_lock(error: BaseException) -> bool:
    return primary_code(error) == SQLITE_BUSY


def no_retry(error: BaseException) -> bool:
    """For a step that never waits for a lock (its connection waits none)."""
    return False


def one_step(operation, *args, lock_timeout: float | None = None, retry_on=waited_for_a_lock, **kwargs):
    """``operation(*args, **kwargs)`` as one step for Ctrl-C, made again while
    it fails with an error that ``retry_on`` finds passing (SQLite refused it
    a lock), for ``lock_timeout`` seconds in all (by default the study file's
    lock timeout); the last such error passes out. A step inside a step runs as it is: the outer one holds and makes
    it again."""
    if inside_a_step():
        return operation(*args, **kwargs)
    if lock_timeout is None:
        lock_timeout = lock_timeouts.SQLITE_LOCK_TIMEOUT_SECONDS
    deadline = time.monotonic() + lock_timeout
    while True:
        with ctrl_c_held():
            _this_thread.depth = 1
            try:
                return operation(*args, **kwargs)
            except Exception as error:
                if not retry_on(error) or time.monotonic() >= deadline or _told_to_give_up():
                    raise
                refused = error
            finally:
                _this_thread.depth = 0
        # A press held over the attempt has been delivered as the hold ended;
        # one held by an outer block, or a thread told to stop, ends it here.
        if _told_to_give_up():
            raise refused
        time.sleep(random.uniform(*_PAUSE_SECONDS))


def stepwise(method):
    """The method as ``one_step`` of itself."""

    @functools.wraps(method)
    def step(*args, **kwargs):
        if inside_a_step():
            return method(*args, **kwargs)
        return one_step(method, *args, **kwargs)

    return step


# What a storage does beside optuna's abstract interface, all of it on the
# file: the heartbeats, the sweep of stale trials, the kept parameters; and
# the private methods that optuna's own wrappers (the study's cache, the
# heartbeat's sweep) call instead of the public ones.
_STORAGE_EXTRAS = (
    "record_heartbeat", "fail_stale_trials", "flush_params", "remove_session", "get_heartbeat_interval",
    "get_failed_trial_callback", "get_heartbeat_stale_trial_callback", "upgrade", "get_current_version",
    "get_head_version", "get_all_versions", "_create_new_trial", "_set_trial_param", "_get_best_trial_id",
    "_get_trials", "_get_stale_trial_ids",
)


@functools.lru_cache(maxsize=None)
def stepwise_storage_class(storage_class):
    """``storage_class`` with each public method one step, however optuna's
    study, trial or sampler calls it. (Its making is one step of the
    storage's set-up, see ``storage``.)"""
    import optuna

    names = {name for name in dir(optuna.storages.BaseStorage) if not name.startswith("_")}
    names.update(name for name in _STORAGE_EXTRAS if hasattr(storage_class, name))
    names.discard("_stepwise")
    members = {
        name: stepwise(getattr(storage_class, name))
        for name in sorted(names)
        if callable(getattr(storage_class, name, None)) and not isinstance(
            storage_class.__dict__.get(name), (staticmethod, classmethod))
    }
    members["__module__"] = storage_class.__module__
    members["__qualname__"] = storage_class.__qualname__
    members["_stepwise"] = True
    return type(storage_class.__name__, (storage_class,), members)


def make_stepwise(storage) -> None:
    """The storage object's operations made steps in place: the cache that
    optuna puts before a study's storage keeps state of its own, which a
    Ctrl-C landing inside it would leave half updated."""
    if not getattr(type(storage), "_stepwise", False):
        storage.__class__ = stepwise_storage_class(type(storage))
