"""Settings of a library or of the process changed for a block and given back
as it ends: whole, whatever ends it, a Ctrl-C included.

Measured need: written as statements, then a ``try`` whose ``finally`` gives
them back, such a change was left made for the rest of the process by a
press at the ``try`` (a KeyboardInterrupt raised at that line passes every
handler of its function: no ``finally`` or ``with`` of it runs) or at the
``finally``'s first line. yfinance's logger kept the package's holding
handler with propagation off, so a handler of the user's received nothing
more (2 of 50 line events of a benchmark download). Holding Ctrl-C over the
change and again over the give-back leaves the line that begins the second
hold open; here one handler holds it over both (``ctrl_c_held_around_its_block``).
"""

import contextlib
import functools
import operator
import sys

from tarnwick._common.ctrl_c_held import ctrl_c_held_around_its_block


class _TheGeneratorsNext(property):
    """The ``__enter__`` of a whole change. Looked up on the context manager
    (the ``with`` statement, ``cm.__enter__()``), it is the generator's own
    ``__next__``, through C calls only. Looked up on the class, as
    ``ExitStack.enter_context`` and ``type(cm).__enter__(cm)`` do, it is
    called with the context manager (a bare property is not callable: those
    raised TypeError)."""

    def __call__(self, manager):
        return manager.gen.__next__()


class _ChangedForTheBlock(contextlib._GeneratorContextManager):
    """The context manager of one ``whole_change``: contextlib's, but for its
    ``__enter__``.

    contextlib's ``__enter__`` is Python code: a press there, after the
    generator yielded and before the ``with`` took the exit, was raised past
    the give-back, and one held there would wait for the block's end. Here
    ``__enter__`` is the generator's own ``__next__`` (looked up through a
    property of C calls), so the block begins right where the generator
    yields: a press before that is raised in the generator, whose ``with``
    statements give the settings back. Its exit is contextlib's, which the
    hold knows. Entered through Python code of its caller's (``ExitStack``),
    a press there after the generator yielded closes the generator, which
    gives the settings back, and is raised (see ``ctrl_c_held``)."""

    __enter__ = _TheGeneratorsNext(operator.attrgetter("gen.__next__"))


def whole_change(generator_function):
    """``contextlib.contextmanager`` for a generator that changes settings
    before its single ``yield`` and gives them back after it (in a
    ``finally``, for errors): its own code runs with Ctrl-C held, and only
    the caller's block lets a press through, at once. A press held during the
    change is delivered as the block begins, one held during the give-back as
    it ends. Off the main thread it is ``contextlib.contextmanager``: no
    Ctrl-C lands there."""
    change = contextlib.contextmanager(generator_function)

    def changed_for_the_block(*args, **kwargs):
        with ctrl_c_held_around_its_block(sys._getframe()) as held, change(*args, **kwargs) as value:
            # The block is this line (the hold tells it by the line).
            yield held.let_through(value)

    @functools.wraps(generator_function)
    def changed(*args, **kwargs):
        return _ChangedForTheBlock(changed_for_the_block, args, kwargs)

    return changed


@whole_change
def entered_whole(context_manager):
    """A library's context manager that changes a setting for its block
    (``np.errstate``), entered and exited with Ctrl-C held: a press at the
    last line of a ``with`` block skipped its exit, and numpy ignored those
    errors in the thread for good."""
    with context_manager as value:
        yield value
