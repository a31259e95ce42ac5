"""Ctrl-C pressed at a chosen line of the package's own code: the press a
notebook's stop button makes between two of our lines, each line in turn.

The press is a real SIGINT raised in the main thread as the line begins:
Python's handler turns it into a KeyboardInterrupt there, and where the
package holds Ctrl-C its holding handler counts it instead, as it would a
real one.

A ``with`` statement of ours also runs lines that are not ours: those of
``contextlib`` for a ``contextmanager`` (its ``__enter__`` and ``__exit__``,
around the generator), and a library's own ``__enter__`` and ``__exit__``
(``np.errstate``, ``warnings.catch_warnings``). With ``context_managers_too``
the presses land there as well, where one of our files called that frame: a
press there once skipped a change's give-back.
"""

import contextlib
import gc
import os
import signal
import sys

import tarnwick

PACKAGE_FOLDER = os.path.dirname(tarnwick.__file__) + os.sep
CONTEXTLIB_FILE = os.path.abspath(contextlib.__file__)
ENTER_AND_EXIT = ("__enter__", "__exit__")


class LineEventPresses:
    """Counts the line events of the package's files (or of ``files``, full
    paths) in the main thread while a call runs, and presses Ctrl-C at the
    ``at``-th one (counted from 0); with ``context_managers_too``, also those
    of the ``contextlib`` frames and the ``__enter__`` and ``__exit__``
    frames that one of those files called."""

    def __init__(self, files=None, context_managers_too=False):
        self._files = None if files is None else {os.path.abspath(path) for path in files}
        self._context_managers_too = context_managers_too
        self._at = None
        self.events = 0
        self.pressed_where = None

    def _ours(self, code):
        file = code.co_filename
        if self._files is None:
            return file.startswith(PACKAGE_FOLDER)
        return file in self._files

    def _pressed_in(self, frame):
        code = frame.f_code
        if self._ours(code):
            return True
        if not self._context_managers_too:
            return False
        if code.co_filename != CONTEXTLIB_FILE and code.co_name not in ENTER_AND_EXIT:
            return False
        caller = frame.f_back
        return caller is not None and self._ours(caller.f_code)

    def _global(self, frame, event, arg):
        return self._local if self._pressed_in(frame) else None

    def _local(self, frame, event, arg):
        if event != "line":
            return self._local
        if self._at is not None and self.events == self._at:
            self.pressed_where = "%s:%d" % (_short_name(frame.f_code.co_filename), frame.f_lineno)
            self.events += 1
            sys.settrace(None)
            frame.f_trace = None
            signal.raise_signal(signal.SIGINT)
            return None
        self.events += 1
        return self._local

    def run(self, call, at=None):
        """Runs ``call()`` counting (``at`` None) or pressing at line event
        ``at``. Returns what the call returned, or the KeyboardInterrupt it
        ended by, kept (as a notebook keeps the last one, its frames alive)."""
        self._at, self.events, self.pressed_where = at, 0, None
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        with _no_collection_on_its_own():
            sys.settrace(self._global)
            try:
                return next(_called_in_a_generator(call))
            except KeyboardInterrupt as interrupt:
                return interrupt
            finally:
                sys.settrace(None)
                signal.signal(signal.SIGINT, previous)


@contextlib.contextmanager
def _no_collection_on_its_own():
    # A collection that other threads' allocations start at any moment runs
    # the finalizers of our garbage (an earlier press's generator, its
    # finally) in this thread: line events of ours that one run has and the
    # next lacks, so that a press counted on the first never lands.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _called_in_a_generator(call):
    # A press raised as a line begins may land where no real signal does: at
    # a ``return`` inside an except clause it skips the clause's end, and the
    # error handled there stays the thread's current one (``sys.exc_info()``)
    # for the rest of the run. Raised in this generator, it stays the
    # generator's, and goes with it.
    yield call()


def _short_name(file):
    if file.startswith(PACKAGE_FOLDER):
        return os.path.relpath(file, PACKAGE_FOLDER)
    return os.path.join(os.path.basename(os.path.dirname(file)), os.path.basename(file))


def count_line_events(call, files=None, context_managers_too=False):
    """How many line events of ours ``call()`` runs through, undisturbed."""
    counter = LineEventPresses(files, context_managers_too)
    counter.run(call)
    return counter.events
