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
import inspect
import os
import signal
import threading

# A ``contextlib.contextmanager``'s entering of its generator, and Python code
# that enters a context manager for its caller (by the local that holds it):
# once the generator has yielded, nobody has taken the exit yet.
_CONTEXTLIB_ENTER_CODE = contextlib._GeneratorContextManager.__enter__.__code__
_ENTERING_CODES = {_CONTEXTLIB_ENTER_CODE: "self", contextlib.ExitStack.enter_context.__code__: "cm"}
# A ``contextlib.contextmanager``'s exiting, which resumes its generator.
_EXITING_CODES = {contextlib._GeneratorContextManager.__exit__.__code__: "self"}


class _HeldCtrlC:
    """The SIGINT handler while Ctrl-C is held: it counts the presses. Once
    its hold has ended (a late give-back left it in place, or a newer
    handler keeps it as the one to put back) it hands every press on to
    the handler it was set over."""

    def __init__(self, previous):
        self.previous = previous
        self.count = 0
        self.ended = False

    def __call__(self, signum, frame):
        if self.ended:
            _deliver_ctrl_c(1, _in_force(self.previous), frame)
        else:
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
    held = _HeldCtrlC(previous)
    signal.signal(signal.SIGINT, held)
    try:
        yield
    finally:
        _give_back(held)


class _HeldAroundABlock:
    """The SIGINT handler of ``ctrl_c_held_around_its_block``: it counts the
    presses while the owner's own code runs, and hands each at once to the
    handler there was while the caller's block runs (where an entry has not
    handed the block on yet, it closes the generator first: see
    ``_wrapper_between``)."""

    def __init__(self, previous, owner):
        self.previous = previous
        self.owner = owner
        self.enclosing = _generators_entering(owner)
        self.block_line = None
        self.count = 0
        self.ended = False

    def in_the_block(self) -> bool:
        # The owner's frame stands on its yield's line from the moment it
        # hands the value over until it has left the yield again. Once ended
        # (its give-back ran), it lets everything through.
        return self.ended or (self.block_line is not None and self.owner.f_lineno == self.block_line)

    def _wrapper_between(self, frame):
        """The wrapper that a press which landed in ``frame`` (the owner
        standing on its yield's line) finds holding the owner's block about to
        resume its generator, or just back from it: the owner's exit before it
        resumes the owner for its give-back, the entry of one who entered the
        owner (``ExitStack.enter_context``), or the ``contextlib.contextmanager``
        of a generator that entered the owner (``enclosing``) entering or
        exiting around it. Raised there, the press would leave that generator
        suspended inside the owner's block, and the settings changed while
        the KeyboardInterrupt is kept. Raised where the owner itself runs
        (handing the value over, or just resumed), it passes the owner's
        ``with`` statements, which give the settings back. Told by the
        frames under the press; the frame handed to a handler may be a trace
        function's, above the line it traces. ``(generator, entering)``, or
        None where no wrapper stands between."""
        while frame is not None:
            if frame is self.owner:
                return None
            code = frame.f_code
            local = _ENTERING_CODES.get(code) or _EXITING_CODES.get(code)
            if local is not None:
                generator = getattr(frame.f_locals.get(local), "gen", None)
                suspended = getattr(generator, "gi_frame", None)
                if (suspended is not None and not generator.gi_running
                        and any(suspended is held for held in (self.owner, *self.enclosing))):
                    return generator, code in _ENTERING_CODES
            frame = frame.f_back
        return None

    def __call__(self, signum, frame):
        if self.ended:
            _deliver_ctrl_c(1, _in_force(self.previous), frame)
            return
        in_the_block = self.in_the_block()
        between = self._wrapper_between(frame) if in_the_block else None
        if in_the_block and between is None:
            _deliver_ctrl_c(1, self.previous, frame)
        elif between is None or not between[1]:
            # The owner's own code, or an exit about to resume it: held to
            # the block's start or the give-back's end, a moment away.
            self.count += 1
        else:
            # An entry that has the generator's yield and hands it on: the
            # block has not begun, nobody has taken the exit, and held there
            # the press would wait for the block's end. Closing the generator
            # gives the settings back (this hold ends among them); the press
            # then goes on.
            try:
                between[0].close()
            finally:
                _deliver_ctrl_c(1, _in_force(self.previous), frame)

    def let_through(self, value):
        """``value``, once the presses held so far are handed on. Called on
        the line of the owner's yield: from then on a press goes through,
        but for one in the wrapper's exit before it resumes the owner."""
        self.block_line = self.owner.f_lineno
        count, self.count = self.count, 0
        _deliver_ctrl_c(count, self.previous, self.owner)
        return value


def _generators_entering(owner) -> tuple:
    """The frames of the ``contextlib.contextmanager`` generators whose
    ``__enter__`` runs the owner's start, innermost first (one that enters a
    whole change in its own code, and yields inside its block)."""
    frames = []
    frame = owner.f_back
    while frame is not None and frame.f_code.co_flags & inspect.CO_GENERATOR:
        entering = frame.f_back
        if entering is None or entering.f_code is not _CONTEXTLIB_ENTER_CODE:
            break
        frames.append(frame)
        frame = entering.f_back
    return tuple(frames)


class _NothingHeld:
    def let_through(self, value):
        return value


@contextlib.contextmanager
def ctrl_c_held_around_its_block(owner):
    """For a generator that changes settings for the block at its single
    ``yield`` and gives them back after it (``owner``, its frame): Ctrl-C
    held while the generator's own code runs, before the yield and after
    it, and let through at once while the caller's block runs. Yields an
    object whose ``let_through(value)`` the generator calls on the line of
    its yield (``yield held.let_through(value)``): the presses held during
    the change are handed on there, and the block begins.

    The owner is wrapped in a ``contextlib`` context manager whose
    ``__enter__`` is the generator's own ``__next__`` (a C call): a press in
    a Python ``__enter__``, after the owner yielded and before the ``with``
    took the exit, would skip the give-back. A press in the wrapper's exit
    before it resumes the owner is held as one in the give-back, and so is
    one in the ``contextlib`` exit of a generator that entered the owner and
    yields inside its block. One in such a generator's ``contextlib`` entry
    after it yielded, or in ``ExitStack.enter_context`` after the owner
    yielded, would be held to the end of the caller's block: that generator
    is closed there instead (its ``with`` statements give the settings back)
    and the press goes on, within the entry.

    Two holds of ``ctrl_c_held`` (one over the change, one over the give-back)
    leave the line that begins the second open: a press there skipped the
    give-back. This handler is set once for both, and tells them from the
    block by the line the owner stands on and the frames under the press.
    Main thread only, as ``ctrl_c_held``; a handler set inside the block and
    still in place as the owner ends stays (see ``_give_back``)."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or previous is None:
        yield _NothingHeld()
        return
    held = _HeldAroundABlock(previous, owner)
    signal.signal(signal.SIGINT, held)
    try:
        yield held
    finally:
        _give_back(held)


def _give_back(held) -> None:
    """Ends a hold: the handler it was set over goes back in place, and the
    presses it held are delivered to the handler then in force.

    Only while the hold's own handler is the current one: a give-back that
    runs late (a generator closed by the garbage collector once a kept
    KeyboardInterrupt went, holds ended out of turn) would otherwise put an
    old handler back over a newer hold's, and a press inside that hold would
    be raised instead of held. Left in place under a newer handler, the
    ended one hands every press on to the handler it was set over. Off the
    main thread (a collection there) nothing can be set: it only ends."""
    if threading.current_thread() is not threading.main_thread():
        held.ended = True
        return
    if signal.getsignal(signal.SIGINT) is held:
        signal.signal(signal.SIGINT, _in_force(held.previous))
    # Ended only now: until the line above, a press is one held.
    held.ended = True
    _deliver_ctrl_c(held.count)


def _in_force(handler):
    """The handler that a press meets through ``handler``: ended holds hand
    presses on to the ones they were set over."""
    while isinstance(handler, (_HeldCtrlC, _HeldAroundABlock)) and handler.ended:
        handler = handler.previous
    return handler


def _holding_handler():
    """The main thread's SIGINT handler that a press meets now: a whole
    change's handler hands presses on to the one before it inside its block."""
    handler = _in_force(signal.getsignal(signal.SIGINT))
    while isinstance(handler, _HeldAroundABlock) and handler.in_the_block():
        handler = _in_force(handler.previous)
    return handler if isinstance(handler, (_HeldCtrlC, _HeldAroundABlock)) else None


def ctrl_c_is_held() -> bool:
    """Whether this thread is inside ``ctrl_c_held()`` (the main thread's
    handler is the holding one), or in the own code of a generator inside
    ``ctrl_c_held_around_its_block``."""
    return _holding_handler() is not None


def ctrl_c_pressed_while_held() -> bool:
    """Whether Ctrl-C was pressed inside the innermost ``ctrl_c_held()``
    block of this thread so far: a wait inside it gives up, so that the
    press is delivered within a moment. Never in another thread, which no
    Ctrl-C reaches (the handler it would read is the main thread's)."""
    if threading.current_thread() is not threading.main_thread():
        return False
    handler = _holding_handler()
    return handler is not None and handler.count > 0


def _deliver_ctrl_c(count: int, handler=None, frame=None) -> None:
    # Each one held, as a handler that counts them would have seen them; the
    # next comes even when the handler raises on the first, as a second
    # Ctrl-C lands while the first one's KeyboardInterrupt unwinds. Raised to
    # the SIGINT handler, or handed to ``handler`` as if it were that (the
    # one a whole change's handler lets presses through to).
    if count:
        try:
            if handler is None:
                signal.raise_signal(signal.SIGINT)
            elif callable(handler):
                handler(signal.SIGINT, frame)
            elif handler == signal.SIG_DFL:
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                signal.raise_signal(signal.SIGINT)
        finally:
            _deliver_ctrl_c(count - 1, handler, frame)


# Whether the thread that forks is the main thread, read in the child.
_forking = threading.local()


def _note_the_forking_thread() -> None:
    _forking.from_the_main_thread = threading.current_thread() is threading.main_thread()


def _end_the_main_threads_holds_in_forked_child() -> None:
    """Only the main thread holds Ctrl-C. A child forked by another thread has
    none of the main thread's blocks, which would end those holds: the
    forking thread is the child's main thread, and every press it got was
    counted for good. The handler they were set over goes back in place; the
    presses they held were the parent's."""
    if getattr(_forking, "from_the_main_thread", True):
        return
    handler = signal.getsignal(signal.SIGINT)
    if not isinstance(handler, (_HeldCtrlC, _HeldAroundABlock)):
        return
    while isinstance(handler, (_HeldCtrlC, _HeldAroundABlock)):
        handler.ended = True
        handler = handler.previous
    signal.signal(signal.SIGINT, handler)


os.register_at_fork(before=_note_the_forking_thread, after_in_child=_end_the_main_threads_holds_in_forked_child)
