"""A child process that leaves once the process that started it is gone,
however that one ended (SIGKILL included, which no handler of its own sees).

A thread of the child asks for its parent's pid every half second: once it
is not ``parent_pid`` any more the parent has died and the child was handed
on (to init, or to a subreaper). A parent that died before the child began
watching is noticed at the first look. Asked, not signalled by the kernel:
PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, and a
pool's processes outlive the thread that happened to start them (joblib's
are kept for the next call of any thread).

Used by the worker processes of parallel fits and of the Binance download.
"""

from __future__ import annotations

import os
import threading
import time

ORPHAN_CHECK_SECONDS = 0.5


def exit_when_orphaned(parent_pid: int, before_exit=None) -> None:
    """Runs until the parent ``parent_pid`` is gone, then ends this process
    at once, after ``before_exit()`` when given: a busy process does not
    read the pipe that would tell it, and nothing it holds has anyone left
    to give it to."""
    while True:
        time.sleep(ORPHAN_CHECK_SECONDS)
        if os.getppid() != parent_pid:
            if before_exit is not None:
                before_exit()
            os._exit(0)


def watch_parent(parent_pid: int, before_exit=None) -> None:
    """``exit_when_orphaned`` on a daemon thread of its own."""
    threading.Thread(
        target=exit_when_orphaned, args=(parent_pid, before_exit), name="exit when orphaned", daemon=True
    ).start()
