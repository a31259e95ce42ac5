"""Ctrl-C pressed at a chosen line of the package's own code: the press a
notebook's stop button makes between two of our lines, each line in turn.

The press is a real SIGINT raised in the main thread as the line begins:
Python's handler turns it into a KeyboardInterrupt there, and where the
package holds Ctrl-C its holding handler counts it instead, as it would a
real one."""

import os
import signal
import sys

import tarnwick

PACKAGE_FOLDER = os.path.dirname(tarnwick.__file__) + os.sep


class LineEventPresses:
    """Counts the line events of the package's files (or of ``files``, full
    paths) in the main thread while a call runs, and presses Ctrl-C at the
    ``at``-th one (counted from 0)."""

    def __init__(self, files=None):
        self._files = None if files is None else {os.path.abspath(path) for path in files}
        self._at = None
        self.events = 0
        self.pressed_where = None

    def _ours(self, code):
        file = code.co_filename
        if self._files is None:
            return file.startswith(PACKAGE_FOLDER)
        return file in self._files

    def _global(self, frame, event, arg):
        return self._local if self._ours(frame.f_code) else None

    def _local(self, frame, event, arg):
        if event != "line":
            return self._local
        if self._at is not None and self.events == self._at:
            self.pressed_where = "%s:%d" % (os.path.relpath(frame.f_code.co_filename, PACKAGE_FOLDER), frame.f_lineno)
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
        sys.settrace(self._global)
        try:
            return call()
        except KeyboardInterrupt as interrupt:
            return interrupt
        finally:
            sys.settrace(None)
            signal.signal(signal.SIGINT, previous)


def count_line_events(call, files=None):
    """How many line events of ours ``call()`` runs through, undisturbed."""
    counter = LineEventPresses(files)
    counter.run(call)
    return counter.events
