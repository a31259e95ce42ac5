"""Every call into the libraries under the study layer (SQLAlchemy, optuna's
storages, sqlite3) that a process makes outside a step of the study layer,
recorded in every thread by where the call entered them. Imported by the
scripts that the tests run in fresh interpreters.

Inside a step: on the main thread, with Ctrl-C held (``ctrl_c_held``, which
every step holds); on another thread, which no Ctrl-C reaches, inside
``one_step`` (a step that gives up waiting for a lock once told to)."""

import os
import sqlite3
import sys
import threading

from library_call_presses import LIBRARY_FOLDERS
from tarnwick._common.ctrl_c_held import ctrl_c_is_held
from tarnwick._study.study_steps import inside_a_step

PACKAGE_FOLDER = os.sep + "tarnwick" + os.sep
CONNECTION_CLASS_FILE = os.path.join("_study", "opened_connections.py")


def _in_the_libraries(frame) -> bool:
    return any(folder in frame.f_code.co_filename for folder in LIBRARY_FOLDERS)


def _into_sqlite3(function) -> bool:
    """A builtin of sqlite3: a module function, or a method of a connection
    or cursor (the package's own connection class's inherited ones too)."""
    owner = getattr(function, "__self__", None)
    return getattr(function, "__module__", None) == "_sqlite3" or isinstance(
        owner, (sqlite3.Connection, sqlite3.Cursor))


def _where(frame) -> str:
    file = frame.f_code.co_filename
    if PACKAGE_FOLDER in file:
        file = "tarnwick" + os.sep + file.rsplit(PACKAGE_FOLDER, 1)[1]
    return "%s:%d" % (file, frame.f_lineno)


def _callers(frame, package_lines=4) -> str:
    """The caller's file:line, then the package's lines that led to it."""
    lines = [_where(frame)]
    frame = frame.f_back
    while frame is not None and len(lines) < package_lines:
        if PACKAGE_FOLDER in frame.f_code.co_filename:
            lines.append(_where(frame))
        frame = frame.f_back
    return " < ".join(lines)


def _in_a_step() -> bool:
    if threading.current_thread() is threading.main_thread():
        return ctrl_c_is_held() or inside_a_step()
    return inside_a_step()


class CallsOutsideSteps:
    """From ``start`` to ``stop``: for each place where a call entered the
    libraries outside a step, the entry (the caller's file:line, the
    package's nearest line that led there, the thread) and how often."""

    def __init__(self):
        self._lock = threading.Lock()
        self._on = False
        self.found = {}
        # The names of the threads that called into the libraries.
        self.threads = set()
        # What the process is doing, for the record.
        self.during = ""

    def _hook(self, frame, event, arg):
        if event == "call":
            if not _in_the_libraries(frame):
                return
        elif event != "c_call" or not _into_sqlite3(arg):
            return
        if not self._on:
            return
        self.threads.add(threading.current_thread().name)
        if _in_a_step():
            return
        # The outermost library frame: where the call entered them (the
        # package's connection class counted as sqlite3's).
        caller, stack = frame, frame
        while stack is not None:
            if _in_the_libraries(stack):
                caller = stack.f_back
            stack = stack.f_back
        while caller.f_code.co_filename.endswith(CONNECTION_CLASS_FILE):
            caller = caller.f_back
        entry = "%s in thread %r, during %s" % (
            _callers(caller), threading.current_thread().name, self.during)
        with self._lock:
            self.found[entry] = self.found.get(entry, 0) + 1

    def start(self):
        self._on = True
        threading.setprofile(self._hook)
        sys.setprofile(self._hook)

    def stop(self):
        self._on = False
        sys.setprofile(None)
        threading.setprofile(None)
