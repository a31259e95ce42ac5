"""Ctrl-C across a fork of the main thread: the child answers a Ctrl-C of its
own, and a press that lands in the fork's hooks where SIGINT has its default
action ends the process.

While a fork of the main thread runs its hooks, SIGINT's handler notes the
presses instead of raising them (a press raised in a hook is lost) and hands
them on as ``os.fork()`` returns. The child used to keep that handler: it
ignored every Ctrl-C for good. Where SIGINT has the default action (a
process that set SIG_DFL), a press noted there was dropped and the process
lived on. The press lands in a hook by a trace function that raises SIGINT
as the hook begins. Each case runs in a process of its own, with a time
limit."""

import json
import signal

import pytest

from study_processes import PROCESS_SECONDS, ended_within, start_python

# Prints the parent's outcome of the fork and how its child ended, the
# child having pressed Ctrl-C at itself as the fork returned there.
FORK_THEN_PRESS_IN_THE_CHILD = """
import json, logging, os, signal, sys
from ctrl_c_presses import pressing_as_the_hook_begins
from tarnwick.factors.technical import solvane  # noqa: F401 - the package's fork hooks

INTERRUPTED, LIVED_ON = 3, 4
HANDLERS = {"Python's": signal.default_int_handler, "the default action": signal.SIG_DFL}
HOOKS = {"logging's before the fork": logging._acquireLock, "logging's after it": logging._releaseLock}
handler, hook = sys.argv[1:3]
signal.signal(signal.SIGINT, HANDLERS[handler])


def fork_here():
    pid = os.fork()
    if pid == 0:
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            os._exit(INTERRUPTED)
        os._exit(LIVED_ON)
    return pid


pressed = []
if hook in HOOKS:
    sys.settrace(pressing_as_the_hook_begins(HOOKS[hook], fork_here.__code__, pressed))
try:
    fork_here()
    parent = "no KeyboardInterrupt"
except KeyboardInterrupt:
    parent = "KeyboardInterrupt"
sys.settrace(None)
assert pressed or hook not in HOOKS, "the hook never ran"
# A press raised as os.fork() returned leaves no pid: any child will do.
status = os.waitstatus_to_exitcode(os.wait()[1])
child = {INTERRUPTED: "KeyboardInterrupt", LIVED_ON: "lived on", -signal.SIGINT: "ended by SIGINT"}.get(status, status)
print(json.dumps({"parent": parent, "child": child}))
"""


def run(tmp_path, handler, hook):
    process = start_python(FORK_THEN_PRESS_IN_THE_CHILD, tmp_path, args=(handler, hook))
    return ended_within(process, PROCESS_SECONDS)


@pytest.mark.parametrize("handler, hook, outcome", [
    ("Python's", "no press", {"parent": "no KeyboardInterrupt", "child": "KeyboardInterrupt"}),
    ("the default action", "no press", {"parent": "no KeyboardInterrupt", "child": "ended by SIGINT"}),
    # The press held in the hooks is the parent's; the child answers its own.
    ("Python's", "logging's before the fork", {"parent": "KeyboardInterrupt", "child": "KeyboardInterrupt"}),
])
def test_a_child_forked_by_the_main_thread_answers_its_own_ctrl_c(tmp_path, handler, hook, outcome):
    status, out, err = run(tmp_path, handler, hook)
    assert status == 0, err[-3000:]
    assert json.loads(out.splitlines()[-1]) == outcome


@pytest.mark.parametrize("hook", ["logging's before the fork", "logging's after it"])
def test_a_press_in_a_fork_hook_ends_a_process_whose_sigint_has_the_default_action(tmp_path, hook):
    status, out, err = run(tmp_path, "the default action", hook)
    assert status == -signal.SIGINT, "the process ended with status %s and wrote:\n%s\n%s" % (status, out, err[-3000:])
