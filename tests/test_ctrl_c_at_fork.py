"""Ctrl-C pressed while a fork runs its at-fork hooks, in a process that
uses the package: the press is raised once as ``os.fork()`` returns in the
parent, and no lock is left held.

CPython raises a press that lands in an at-fork hook inside the hook, prints
it as "Exception ignored" and forks all the same: the press was lost, and
one landing in logging's hooks left logging's module lock held, so that the
next log call of any thread waited for good (a supervised live service hung
at a press aimed at its helper's fork). The press is made to land exactly
there by a trace function that raises SIGINT as the hook begins. Each case
runs in a process of its own, with a time limit."""

import pytest

from study_processes import finish, start_python

PRESS_IN_A_FORK_HOOK = """
import logging, os, signal, sys, threading
from tarnwick.factors.technical import solvane  # noqa: F401 - the package's fork hooks
from tarnwick._common import fork_safe_locks

signal.signal(signal.SIGINT, signal.default_int_handler)
hook = {hook}
pressed = []


def press_as_the_hook_begins(frame, event, arg):
    if event == "call" and frame.f_code is hook.__code__ and frame.f_back is not None \\
            and frame.f_back.f_code is fork_here.__code__ and not pressed:
        pressed.append(event)
        signal.raise_signal(signal.SIGINT)
    return None


def fork_here():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return pid


sys.settrace(press_as_the_hook_begins)
try:
    fork_here()
    outcome = "no KeyboardInterrupt"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
sys.settrace(None)
os.wait()
assert pressed, "the hook never ran"

# Another thread logs: it waits for good where the hook left logging's lock held.
logged = threading.Event()
threading.Thread(target=lambda: (logging.getLogger("after the fork").warning("logged"), logged.set()),
                 daemon=True).start()
print(outcome, "logged" if logged.wait(60) else "logging's lock left held")
print("later fork:", os.waitpid(fork_here(), 0)[1])
"""


@pytest.mark.parametrize("hook", [
    "logging._acquireLock",  # logging's before-fork hook
    "logging._releaseLock",  # logging's after-fork hook in the parent
    "fork_safe_locks._after_fork_in_parent",  # the package's own, before it hands presses over
])
def test_a_press_in_a_fork_hook_is_raised_as_the_fork_returns_and_leaves_no_lock_held(tmp_path, hook):
    process = start_python(PRESS_IN_A_FORK_HOOK.format(hook=hook), tmp_path)
    try:
        out = finish(process)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert out.splitlines() == ["KeyboardInterrupt logged", "later fork: 0"]
