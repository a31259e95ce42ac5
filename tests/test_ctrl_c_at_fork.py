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

import json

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


PRESS_AT_EACH_STEP_OF_THE_HOOKS = """
import enum, glob, json, os, signal
from tarnwick.factors.technical import solvane  # noqa: F401 - the package's fork hooks
from line_event_presses import PACKAGE_FOLDER, LineEventPresses, count_line_events

# Our files, and signal's and enum's, whose Python wrappers a hold or a
# give-back through ``signal`` runs.
FILES = [*glob.glob(os.path.join(PACKAGE_FOLDER, "**", "*.py"), recursive=True), signal.__file__, enum.__file__]


def fork_here():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)


events = count_line_events(fork_here, FILES)
lost = []
for at in range(events):
    presses = LineEventPresses(FILES)
    outcome = presses.run(fork_here, at=at)
    if presses.pressed_where is not None and not isinstance(outcome, KeyboardInterrupt):
        lost.append(at)
print(json.dumps({"events": events, "lost": lost}))
"""
# The steps of the first hook before its hold is in place: the hook's first
# line and the hold's own, up to its call into C.
STEPS_BEFORE_THE_HOLD = 8


def test_a_press_at_any_step_of_the_hooks_but_the_first_few_is_raised_as_the_fork_returns(tmp_path):
    """The hold and the give-back are calls into C at the very start of the
    first hook and after the last: a press at any later step is kept and
    raised once the fork returns. Through ``signal``'s Python wrappers, the
    presses in their steps were lost too."""
    process = start_python(PRESS_AT_EACH_STEP_OF_THE_HOOKS, tmp_path)
    try:
        record = json.loads(finish(process).splitlines()[-1])
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert record["events"] > STEPS_BEFORE_THE_HOLD
    assert record["lost"] == list(range(len(record["lost"]))), "a press was lost past the first steps"
    assert len(record["lost"]) <= STEPS_BEFORE_THE_HOLD, record
