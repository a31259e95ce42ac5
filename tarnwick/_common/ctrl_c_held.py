"""Ctrl-C held back over a step that must not be cut in two, and delivered as
it ends, so that the call still ends by KeyboardInterrupt at once after it.

- A trial that optuna's ask has written and the fit does not know yet, a
  worker process started and not yet in the pool: either, cut there, is left
  behind (the trial RUNNING, the worker waiting for its idle exit with no fit
  to send it work or to kill it).
- An import that a call of the package makes on its first use (the study
  layer with SQLAlchemy and optuna's storage, the objectives' library, the
  plotting libraries, the names a module binds for its users). Cut in two, it
  leaves a library half-imported: ``sys.modules`` keeps the submodules read so
  far while their package lacks them, and every later call of the process
  fails (``module 'sqlalchemy.sql' has no attribute 'base'``) until the
  interpreter restarts. Such an import is written inside ``ctrl_c_held()``,
  where the step needs it; no import hook is involved.
"""

from __future__ import annotations

import contextlib
import signal
import threading


class _HeldCtrlC:
    """The SIGINT handler while Ctrl-C is held: it counts the presses."""

    def __init__(self):
        self.count = 0

    def __call__(self, signum, frame):
        self.count += 1


@contextlib.contextmanager
def ctrl_c_held():
    """Ctrl-C held back for the block and delivered as it ends, to the
    handler there was (only the main thread receives it; elsewhere the block
    runs as it is).

    The handler there was is read with ``signal.getsignal``, which knows only
    what Python installed. A handler that C code installed after start-up (a
    library's own ``sigaction``) cannot be seen: the block holds Ctrl-C all
    the same and, as it ends, puts back the handler Python knew, which
    replaces the C one. One installed before Python started (an embedding
    program's) reads as None: the block then runs unheld and it stays."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield
        return
    held = _HeldCtrlC()
    signal.signal(signal.SIGINT, held)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        _deliver_ctrl_c(held.count)


def ctrl_c_is_held() -> bool:
    """Whether this thread is inside ``ctrl_c_held()`` (the main thread's
    handler is the holding one)."""
    return isinstance(signal.getsignal(signal.SIGINT), _HeldCtrlC)


def ctrl_c_pressed_while_held() -> bool:
    """Whether Ctrl-C was pressed inside the innermost ``ctrl_c_held()``
    block of this thread so far: a wait inside it gives up, so that the
    press is delivered within a moment. Never in another thread, which no
    Ctrl-C reaches (the handler it would read is the main thread's)."""
    if threading.current_thread() is not threading.main_thread():
        return False
    handler = signal.getsignal(signal.SIGINT)
    return isinstance(handler, _HeldCtrlC) and handler.count > 0


def _deliver_ctrl_c(count: int) -> None:
    # Each one held, as a handler that counts them would have seen them; the
    # next comes even when the handler raises on the first, as a second
    # Ctrl-C lands while the first one's KeyboardInterrupt unwinds.
    if count:
        try:
            signal.raise_signal(signal.SIGINT)
        finally:
            _deliver_ctrl_c(count - 1)
