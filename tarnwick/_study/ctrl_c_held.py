"""Ctrl-C held back over a step that must not be cut in two: a trial that
optuna's ask has written and the fit does not know yet, a worker process
started and not yet in the pool. Either, cut there, is left behind: the
trial RUNNING, the worker waiting for its idle exit with no fit to send it
work or to kill it."""

from __future__ import annotations

import contextlib
import signal
import threading


@contextlib.contextmanager
def ctrl_c_held():
    """Ctrl-C held back for the block and delivered as it ends, to the
    handler there was (only the main thread receives it)."""
    previous = signal.getsignal(signal.SIGINT)
    # None: a handler that Python did not install, which it cannot put back.
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield
        return
    held = []
    signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        _deliver_ctrl_c(len(held))


def _deliver_ctrl_c(count: int) -> None:
    # Each one held, as a handler that counts them would have seen them; the
    # next comes even when the handler raises on the first, as a second
    # Ctrl-C lands while the first one's KeyboardInterrupt unwinds.
    if count:
        try:
            signal.raise_signal(signal.SIGINT)
        finally:
            _deliver_ctrl_c(count - 1)
