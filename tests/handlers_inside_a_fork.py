"""Code run by the forking thread inside its own fork's hooks (a signal
handler), run as a process of its own whose fork may wait for good:

    python -c "import handlers_inside_a_fork as s; s.main()" hooks STAGE ACTION
    python -c "import handlers_inside_a_fork as s; s.main()" mid-update

"hooks": the main thread forks while another thread holds a call on a
second factor, which the fork waits for; SIGTERM is raised as the fork's
hooks reach STAGE (``STAGES``), and its handler does ACTION (``ACTIONS``)
on an idle factor there. "mid-update": SIGTERM is raised inside update(),
with the bar arrays half replaced, and its handler forks; the child says
what its calls on that factor give, and the child whose update() then ends
predicts. The process prints a JSON record as its last line."""

import json
import logging
import os
import pickle
import signal
import sys
import threading

from forks_beside_threads import BUDGET_SECONDS, answer_of, line_of
from forks_beside_waiting_calls import bars, new_factor, refusal
from tarnwick._common import fork_safe_locks
from tarnwick.factors.technical import _appended_bars
from tarnwick.factors.technical._shared_factor import factor_lock

# The line of update() where its bar arrays are half replaced.
HALF_WAY = "factor._data_matrix = "
# The fork's wait for the busy factor, short: every case outlasts it.
FORK_WAIT_SECONDS = 0.2

# Where the handler runs: the call of these hooks' functions, as the fork
# calls them. Before the calls are held at the gate; while the fork waits
# for the busy call; while it takes the leaf locks; inside logging's hook,
# with every lock of the package taken; in the parent's after-hook, before
# it gives them back.
STAGES = {
    "before the gate": lambda: fork_safe_locks._before_fork,
    "inside the gate": lambda: fork_safe_locks._take_factor_locks,
    "taking the leaf locks": lambda: fork_safe_locks._take_leaf_locks,
    "in logging's hooks": lambda: logging._acquireLock,
    "in the after-hook": lambda: fork_safe_locks._after_fork_in_parent,
}


def forked_and_reaped():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return os.waitpid(pid, 0)[1]


ACTIONS = {
    "pickle": lambda factor, new: pickle.loads(pickle.dumps(factor))._datetime_length,
    "update": lambda factor, new: (factor.update(new[0:1]), factor._datetime_length)[1],
    "fork": lambda factor, new: forked_and_reaped(),
}


def fork_here():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    return pid


def called_from(frame, code):
    while frame is not None and frame.f_code is not code:
        frame = frame.f_back
    return frame is not None


def raise_as(code, raised, forking_code=fork_here.__code__):
    """A trace function raising SIGTERM once, as ``code`` is called by the
    fork of ``forking_code`` (the handler runs there, inside the hooks)."""

    def tracing(frame, event, arg):
        if event == "call" and frame.f_code is code and not raised and called_from(frame, forking_code):
            raised.append(True)
            signal.raise_signal(signal.SIGTERM)
        return None

    return tracing


def in_the_hooks(stage, action):
    fork_safe_locks.FORK_WAIT_SECONDS = FORK_WAIT_SECONDS
    frame, new = bars()
    idle, busy = new_factor("idle", frame), new_factor("busy", frame)
    expected = action != "update" and idle.predict(return_arrays=True)
    held, release = threading.Event(), threading.Event()

    def holding_the_busy_call():
        with factor_lock(busy):
            held.set()
            release.wait(BUDGET_SECONDS)

    holder = threading.Thread(target=holding_the_busy_call, daemon=True)
    holder.start()
    assert held.wait(BUDGET_SECONDS)
    done = []
    signal.signal(signal.SIGTERM, lambda signum, frame: done.append(ACTIONS[action](idle, new)))
    raised = []
    sys.settrace(raise_as(STAGES[stage]().__code__, raised))
    try:
        pid = fork_here()
    finally:
        sys.settrace(None)
    status = os.waitpid(pid, 0)[1]
    release.set()
    holder.join(BUDGET_SECONDS)
    record = {"raised": bool(raised), "handler": done, "child": status, "later fork": forked_and_reaped()}
    if expected is not False:
        record["idle predicts as before"] = bool((idle.predict(return_arrays=True) == expected).all())
    return record


# What a child refused a factor mid-call in its forking thread is told.
REFUSAL_WORDS = ("thread that forked this process", "until that call ends", "Pickle the factor in the parent")


def said(outcome):
    """A refusal, short: its error's name, whether a RuntimeError, and
    whether its message says REFUSAL_WORDS."""
    if outcome == "returned":
        return outcome
    name, is_runtime_error, message = outcome
    return [name, is_runtime_error, all(words in message for words in REFUSAL_WORDS)]


def update_forking_at_the_line(factor, bar, handler):
    """``factor.update(bar)``, whose thread runs ``handler`` for SIGTERM with
    the bar arrays half replaced: the times a row longer than the rows."""
    signal.signal(signal.SIGTERM, handler)
    code, line, raised = _appended_bars.append_bars.__code__, line_of(_appended_bars.append_bars, HALF_WAY), []

    def tracing(frame, event, arg):
        if frame.f_code is not code:
            return None
        if event == "line" and frame.f_lineno == line and not raised:
            raised.append(True)
            signal.raise_signal(signal.SIGTERM)
        return tracing

    sys.settrace(tracing)
    try:
        factor.update(bar)
    finally:
        sys.settrace(None)
    assert raised, "update() never got half way"


def mid_update():
    frame, new = bars()
    factor = new_factor("updated", frame)
    factor.predict()

    # The child looks at the factor inside the handler, mid-update, and ends there.
    looked = []

    def look_in_the_child(signum, frame_):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            seen = {"rows": sorted({len(factor._data_datetime_array), len(factor._data_matrix)}),
                    "predict": said(refusal(lambda: factor.predict())),
                    "pickle": said(refusal(lambda: pickle.dumps(factor)))}
            os.write(write_end, json.dumps(seen).encode())
            os._exit(0)
        os.close(write_end)
        looked.append(json.loads(answer_of(pid, read_end)))

    update_forking_at_the_line(factor, new[0:1], look_in_the_child)

    # This child lets the handler return: its update() ends there, whole, and
    # it predicts.
    read_end, write_end = os.pipe()
    forked = []
    update_forking_at_the_line(factor, new[1:2], lambda signum, frame_: forked.append(os.fork()))
    if forked == [0]:
        os.write(write_end, json.dumps(refusal(lambda: factor.predict(return_arrays=True))).encode())
        os._exit(0)
    os.close(write_end)
    return {"child inside the handler": looked, "child after its update": json.loads(answer_of(forked[0], read_end)),
            "parent": refusal(lambda: factor.predict(return_arrays=True))}


def main():
    logging.getLogger(" ").setLevel(logging.ERROR)
    if sys.argv[1] == "hooks":
        record = in_the_hooks(*sys.argv[2:4])
    else:
        record = mid_update()
    print(json.dumps(record))
