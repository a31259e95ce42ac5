"""The package's leaf locks across a fork (CPython's date-parsing lock among
them): a lock that another thread of the parent holds as the main thread
forks is free in the child, and so is one that another thread made and took
while the fork waited.

A lock left held in the child stays held for good: the thread that held it
is not there. The child has no other thread, so whether it may take the lock
at once tells the whole story. Each case runs in a process of its own; a
child that does not answer is killed past the time limit."""

import pytest

from study_processes import finish, start_python

# The child's one-word answer through a pipe, read within the time limit,
# and the fork that the parent's other threads watch for.
FORK_AND_READ_THE_ANSWER = """
import os, sys, threading, types
from forks_beside_threads import BUDGET_SECONDS, answer_of as answer_through, let_go_once_the_fork_waits

forked = threading.Event()
read_end, write_end = os.pipe()


def fork_here(lock):
    pid = os.fork()
    if pid == 0:
        os.write(write_end, b"free" if lock().acquire(blocking=False) else b"held")
        os._exit(0)
    return pid


def answer_of(pid):
    forked.set()
    os.close(write_end)
    return answer_through(pid, read_end)
"""

FORK_BESIDE_A_HELD_LEAF_LOCK = FORK_AND_READ_THE_ANSWER + """
import importlib

module = importlib.import_module(sys.argv[1])
# Kept for the whole run: the lock of an owner collected meanwhile is no
# longer taken at a fork.
owner = eval(sys.argv[2], {"module": module})
lock = getattr(owner, sys.argv[3])
hold, held = types.SimpleNamespace(released=threading.Event()), threading.Event()


def holding():
    with lock:
        held.set()
        assert hold.released.wait(BUDGET_SECONDS)


holder = threading.Thread(target=holding)
holder.start()
assert held.wait(BUDGET_SECONDS)
# Let go once the fork waits for the lock, or once the fork is over.
threading.Thread(target=let_go_once_the_fork_waits, args=(hold, forked, fork_here.__code__, False, [])).start()
try:
    print(answer_of(fork_here(lambda: lock)))
finally:
    hold.released.set()
    holder.join()
print("free in the parent" if lock.acquire(blocking=False) else "held in the parent")
"""

# (module, the lock's owner, made from ``module``, and its attribute): one
# row for every lock the package registers as a leaf lock, its own or
# another module's.
LEAF_LOCKS = {
    "the heartbeat's": ("tarnwick._study.heartbeat", "module.TrialHeartbeat(None, None)", "_lock"),
    "the opened connections'": ("tarnwick._study.opened_connections", "module.OpenedConnections()", "_lock"),
    "the socket watchdog's": ("tarnwick.connections._socket_watchdog", "module.Watchdog(60.0)", "_lock"),
    "the yfinance session's cut": ("tarnwick.connections._yfinance_session", "module.DeadlineSession()", "_cut_lock"),
    "the study file makers' descriptors": ("tarnwick._study.study_file_making", "module", "_lock_descriptors_lock"),
    "the word on a reaped worker": ("tarnwick._study.worker_child", "module", "_telling"),
    "the warning filters": ("tarnwick._common.warnings_ignored", "module", "_lock"),
    "CPython's date parsing's": ("_strptime", "module", "_cache_lock"),
    "CPython's thread pools'": ("concurrent.futures.thread", "module", "_global_shutdown_lock"),
}


@pytest.mark.parametrize("case", LEAF_LOCKS)
def test_a_leaf_lock_another_thread_held_as_the_process_forked_is_free_in_the_child(tmp_path, case):
    out = finish(start_python(FORK_BESIDE_A_HELD_LEAF_LOCK, tmp_path, args=LEAF_LOCKS[case]))
    assert out.splitlines() == ["free", "free in the parent"]


# Another thread holds logging's module lock, which CPython's logging takes
# before a fork, after the package's locks are taken: the fork waits there.
# Meanwhile a third thread makes a leaf lock and takes it, then lets logging's
# lock go; it lets its own go once the fork waits for it, or once the fork
# is over.
LEAF_LOCK_MADE_WHILE_THE_FORK_WAITS = FORK_AND_READ_THE_ANSWER + """
import logging, time
from tarnwick._common.fork_safe_locks import leaf_lock

main = threading.main_thread().ident
made, logging_held, go_on = [], threading.Event(), threading.Event()


def holding_logging():
    with logging._lock:
        logging_held.set()
        assert go_on.wait(BUDGET_SECONDS)


def waits_in_logging():
    frame = sys._current_frames().get(main)
    if frame is None or frame.f_code.co_filename != logging.__file__:
        return False
    while frame is not None and frame.f_code is not fork_here.__code__:
        frame = frame.f_back
    return frame is not None


def making_a_lock_while_the_fork_waits():
    deadline = time.monotonic() + BUDGET_SECONDS
    while not waits_in_logging():
        assert time.monotonic() < deadline, "the fork never waited for logging's lock"
        time.sleep(0.001)  # polled: a thread's wait for a lock tells nobody
    lock = leaf_lock()
    lock.acquire()
    made.append(lock)
    go_on.set()
    let_go_once_the_fork_waits(types.SimpleNamespace(released=threading.Event()), forked, fork_here.__code__,
                               False, [])
    lock.release()


holder = threading.Thread(target=holding_logging)
holder.start()
assert logging_held.wait(BUDGET_SECONDS)
maker = threading.Thread(target=making_a_lock_while_the_fork_waits)
maker.start()
try:
    print(answer_of(fork_here(lambda: made[0])))
finally:
    go_on.set()
    holder.join()
    maker.join()
"""


def test_a_leaf_lock_made_and_taken_by_another_thread_while_the_fork_waited_is_free_in_the_child(tmp_path):
    assert finish(start_python(LEAF_LOCK_MADE_WHILE_THE_FORK_WAITS, tmp_path)).split() == ["free"]


# Another thread parses dates without a pause (update() parses through pandas
# as it resamples) while the main thread forks again and again; each child
# parses one date and says so. CPython's date parsing holds its module lock
# for a few steps of each parse: a child forked in them, without the fork
# taking that lock, waited for good at its parse. Nothing else in the loop,
# so that the lock is held often (a resample between parses made it rare).
FORKS_BESIDE_DATE_PARSING = """
import datetime, os, select, signal, threading, time
import tarnwick.factors.technical.solvane  # noqa: F401 - the package's fork hooks
from forks_beside_threads import BUDGET_SECONDS

FORKS = 100
WORD = 8  # a child's pid, in digits
stop = threading.Event()


def parsing():
    while not stop.is_set():
        time.strptime("2024-01-02", "%Y-%m-%d")
        datetime.datetime.strptime("2024-01-02 10:30", "%Y-%m-%d %H:%M")


read_end, write_end = os.pipe()
parser = threading.Thread(target=parsing)
parser.start()
children = []
try:
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            try:
                datetime.datetime.strptime("2024-03-04", "%Y-%m-%d")
                os.write(write_end, b"%08d" % os.getpid())
                os._exit(0)
            finally:
                os._exit(1)
        children.append(pid)
finally:
    stop.set()
    parser.join()
os.close(write_end)

# The children run at once: one cap for all, counted from the last fork.
parsed, answers, deadline = set(), b"", time.monotonic() + BUDGET_SECONDS
while len(parsed) < FORKS and select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
    chunk = os.read(read_end, 1 << 16)
    if not chunk:
        break
    answers += chunk
    parsed = {int(answers[start:start + WORD]) for start in range(0, len(answers) - WORD + 1, WORD)}
hung, failed = 0, 0
for pid in children:
    # One that has not parsed by now waits for good: killed.
    ended, status = os.waitpid(pid, 0 if pid in parsed else os.WNOHANG)
    if not ended:
        hung += 1
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    elif status != 0 or pid not in parsed:
        failed += 1
print("%d parsed, %d hung, %d failed" % (len(parsed), hung, failed))
"""


def test_children_forked_beside_a_thread_parsing_dates_each_parse_one(tmp_path):
    assert finish(start_python(FORKS_BESIDE_DATE_PARSING, tmp_path)).strip() == "100 parsed, 0 hung, 0 failed"
