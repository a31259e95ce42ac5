"""What a forked child inherits of the package's other holds, each taken by
another thread of the parent at the fork: none stays held in the child.

- Ctrl-C, held by the main thread: a child forked by another thread (its
  main thread from then on) counted every press for good.
- The fit workers' pool: its lock, held while a worker starts, left a fit of
  the child waiting for good; free, the child took the parent's workers for
  its own and killed the parent's worker through the pidfd they share.
- A study file's maker: the child kept the flock of the maker's lock file
  after the maker was killed, and what the maker left aside was never
  removed while the child lived.
- The locks of the package's modules (the fits' records, the word on a
  worker reaped elsewhere): the child's first use waited for good.
- A study file's snapshot being read: the child's normal exit removed the
  parent's snapshot folder under the read.

Each runs in a process of its own; a child that waits for good is killed
past the time limit."""

import os

import pytest

from study_processes import PROCESS_SECONDS, finish, start_python, wait_until
from tarnwick._study.study_file_making import ASIDE_PREFIX, remove_left_aside_files

# The child's answer through a pipe, read within the time limit.
READ_ANSWER = """
import os, select, signal, sys
from forks_beside_threads import BUDGET_SECONDS, answer_of
"""

FORK_BESIDE_A_HOLD_OF_THE_MAIN_THREAD = READ_ANSWER + """
import threading
from tarnwick._common.ctrl_c_held import ctrl_c_held

signal.signal(signal.SIGINT, signal.default_int_handler)
inside, forked = threading.Event(), threading.Event()
answers = []


def fork_beside_the_hold():
    assert inside.wait(BUDGET_SECONDS)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.raise_signal(signal.SIGINT)
            word = "held"
        except KeyboardInterrupt:
            word = "interrupted"
        os.write(write_end, word.encode())
        os._exit(0)
    os.close(write_end)
    answers.append(answer_of(pid, read_end))
    forked.set()


forker = threading.Thread(target=fork_beside_the_hold)
forker.start()
with ctrl_c_held():
    inside.set()
    assert forked.wait(BUDGET_SECONDS)
forker.join()
print(answers[0])
"""


def test_a_child_forked_off_the_main_thread_takes_ctrl_c_while_the_main_thread_held_it(tmp_path):
    assert finish(start_python(FORK_BESIDE_A_HOLD_OF_THE_MAIN_THREAD, tmp_path)).split() == ["interrupted"]


FORK_BESIDE_A_WORKER_START = READ_ANSWER + """
import threading
from tarnwick._study.worker_pool import POOL

POOL.start_resting(1, ())
worker = POOL.workers[0]
locked, go_on = threading.Event(), threading.Event()


def starting_a_worker():
    with POOL._lock:
        locked.set()
        assert go_on.wait(BUDGET_SECONDS)


starter = threading.Thread(target=starting_a_worker)
starter.start()
assert locked.wait(BUDGET_SECONDS)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    # What a fit of the child does first: kill the workers it holds that are
    # gone, and take resting ones.
    taken = POOL.take(0, [], None)
    os.write(write_end, ("took %d, has %d" % (len(taken), len(POOL.workers))).encode())
    os._exit(0)
go_on.set()
os.close(write_end)
try:
    print(answer_of(pid, read_end))
    print("the parent's worker runs" if worker.is_alive() else "the parent's worker is dead")
finally:
    starter.join()
    POOL.shutdown()
"""


def test_a_child_forked_beside_a_worker_start_has_a_pool_of_its_own(tmp_path):
    out = finish(start_python(FORK_BESIDE_A_WORKER_START, tmp_path))
    assert out.splitlines() == ["took 0, has 0", "the parent's worker runs"]


FORK_BESIDE_A_HELD_MODULE_LOCK = READ_ANSWER + """
import importlib, threading, types
from forks_beside_threads import let_go_once_the_fork_waits

module = importlib.import_module(sys.argv[1])
lock = getattr(module, sys.argv[2])
hold, forked = types.SimpleNamespace(released=threading.Event()), threading.Event()
held = threading.Event()


def holding():
    with lock:
        held.set()
        assert hold.released.wait(BUDGET_SECONDS)


def fork_here():
    pid = os.fork()
    if pid == 0:
        exec(sys.argv[3], {"module": module})
        os.write(write_end, b"answered")
        os._exit(0)
    return pid


holder = threading.Thread(target=holding)
holder.start()
assert held.wait(BUDGET_SECONDS)
# Let go once the fork waits for the lock, or once it is over.
threading.Thread(target=let_go_once_the_fork_waits, args=(hold, forked, fork_here.__code__, False, [])).start()
read_end, write_end = os.pipe()
pid = fork_here()
forked.set()
os.close(write_end)
try:
    print(answer_of(pid, read_end))
finally:
    hold.released.set()
"""

# (module, its lock, what a child does that takes it)
HELD_MODULE_LOCKS = {
    "the fits' records": ("tarnwick._study.fit_of_this_process", "_FITS_LOCK", "module.ended_fits('study.db')"),
    "the word on a reaped worker": ("tarnwick._study.worker_child", "_telling", "module._tell_reaped_elsewhere(1)"),
}


@pytest.mark.parametrize("case", HELD_MODULE_LOCKS)
def test_a_child_forked_while_another_thread_holds_a_module_lock_takes_it(tmp_path, case):
    out = finish(start_python(FORK_BESIDE_A_HELD_MODULE_LOCK, tmp_path, args=HELD_MODULE_LOCKS[case]))
    assert out.split() == ["answered"]


# The maker is killed in its making (the process ends at once); its forked
# child lives on until the test closes the child's stdin.
FORK_BESIDE_A_MAKER_THEN_KILL_IT = """
import os, select, sys, threading
from tarnwick._study.study_file_making import new_study_file_put_in_place

making = threading.Event()


def make_study(aside):
    making.set()
    threading.Event().wait()


def put_in_place():
    with new_study_file_put_in_place(os.path.abspath("study.db"), make_study):
        pass


threading.Thread(target=put_in_place, daemon=True).start()
assert making.wait(60)
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    # The fork has returned: the child's copies of the lock files are closed.
    os.write(write_end, b"started")
    # The test's pipes are not held open by the child.
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    os.dup2(quiet, 2)
    sys.stdin.buffer.read()
    os._exit(0)
os.close(write_end)
# The test looks at the lock once the child has started, not before.
assert select.select([read_end], [], [], 60)[0], "the forked child never started"
assert os.read(read_end, 100) == b"started"
print(pid, flush=True)
os._exit(0)
"""


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def aside_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(ASIDE_PREFIX))


def test_what_a_killed_maker_left_is_removed_while_a_child_forked_beside_it_lives(tmp_path):
    process = start_python(FORK_BESIDE_A_MAKER_THEN_KILL_IT, tmp_path, stdin=-1)
    child = None
    try:
        line = process.stdout.readline()
        assert line, process.stderr.read()[-3000:]
        child = int(line)
        assert process.wait(PROCESS_SECONDS) == 0, process.stderr.read()[-3000:]
        assert aside_files(tmp_path), "the killed maker left nothing aside"
        remove_left_aside_files(str(tmp_path))
        assert aside_files(tmp_path) == [], "the child kept the killed maker's lock"
    finally:
        process.stdin.close()
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()
        if child is not None:
            wait_until(lambda: ended(child), PROCESS_SECONDS, lambda: "the forked child never ended")


# A fit's read of a study file in the parent is under way (its snapshot folder
# in use) when the process forks; the child ends normally, running its exit
# handlers.
FORK_WHILE_A_SNAPSHOT_IS_READ = """
import os, sys, tempfile
from tarnwick._study import wal_snapshot

folder = tempfile.mkdtemp(dir=sys.argv[1])
wal_snapshot._folders_in_use.add(folder)
pid = os.fork()
if pid == 0:
    sys.exit(0)
assert os.waitpid(pid, 0)[1] == 0
print("kept" if os.path.isdir(folder) else "removed by the child")
"""


def test_a_forked_child_ending_leaves_the_parents_snapshot_folders(tmp_path):
    out = finish(start_python(FORK_WHILE_A_SNAPSHOT_IS_READ, tmp_path, args=[str(tmp_path)]))
    assert out.split() == ["kept"]
