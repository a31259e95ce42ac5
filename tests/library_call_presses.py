"""Ctrl-C pressed inside the libraries under the study layer (SQLAlchemy,
optuna's storages, sqlite3), at the k-th call into them, as a notebook's
user may press it at any moment of a call of the package; and what a
process keeps open on a study file afterwards. Imported by the scripts that
the tests run in fresh interpreters."""

import os
import signal
import sys
import threading

LIBRARY_FOLDERS = tuple(os.sep + os.path.join(*parts) + os.sep for parts in (
    ("sqlalchemy",), ("optuna", "storages"), ("sqlite3",),
))
# Where SQLAlchemy makes its loader strategies, first in the first query of a
# process: the ORM's one-time set-up.
ORM_SET_UP = os.path.join("sqlalchemy", "orm", "strategies.py")
# Where SQLAlchemy reads a statement's result, its cursor live; its rows are
# read by the functions named "fetch..." there.
STATEMENTS = (os.path.join("sqlalchemy", "engine", "cursor.py"),)
ROWS_READ = "fetch"
# Where a held Ctrl-C is delivered as a step ends.
DELIVERY = (os.path.join("tarnwick", "_common", "ctrl_c_held.py"), "_deliver_ctrl_c")
# Where a parallel fit's main thread talks to its workers while they run its
# trials.
WORKER_TALK = (os.path.join("multiprocessing", "connection.py"),)
SIDE_FILE_SUFFIXES = ("-journal", "-wal", "-shm")


def _into_sqlite3(function):
    """Whether a builtin is sqlite3's own (a module function, or a method of
    a connection or cursor): its C code has no file to tell it by."""
    owner = getattr(function, "__self__", None)
    return getattr(function, "__module__", None) == "_sqlite3" or type(owner).__module__ == "sqlite3"


class LibraryCallPresses:
    """Counts the calls into the libraries (or into the code files that
    ``inside`` names), in every thread, from ``start`` to ``stop``; presses
    Ctrl-C once, at the ``at``-th call ("orm": the first call into the ORM's
    set-up); ``signum`` is the signal it sends (another than SIGINT: one whose
    handler the caller set, which no step holds). A press from another
    thread reaches the main thread at its next step, as a real one does."""

    def __init__(self, inside=LIBRARY_FOLDERS, signum=signal.SIGINT):
        self._inside = inside
        self._signum = signum
        self._lock = threading.Lock()
        self._on = False
        self._at = None
        self.calls = 0
        self.orm_set_up_call = None
        self.pressed_at = None
        self.pressed_in_main_thread = None
        # The calls that read a statement's rows (counted inside STATEMENTS).
        self.rows_read_calls = []

    def _hook(self, frame, event, arg):
        if event == "call":
            file = frame.f_code.co_filename
            if not any(part in file for part in self._inside):
                return
        elif event != "c_call" or self._inside is not LIBRARY_FOLDERS or not _into_sqlite3(arg):
            return
        with self._lock:
            if not self._on:
                return  # a thread started while counting, outliving it
            self.calls += 1
            if self.orm_set_up_call is None and event == "call" and file.endswith(ORM_SET_UP):
                self.orm_set_up_call = self.calls
            if event == "call" and ROWS_READ in frame.f_code.co_name and file.endswith(STATEMENTS):
                self.rows_read_calls.append(self.calls)
            if self._at == self.calls or (self._at == "orm" and self.orm_set_up_call == self.calls):
                self._at = None
                self.pressed_at = self.calls
                self.pressed_in_main_thread = threading.current_thread() is threading.main_thread()
                # An error its handler raises passes through this frame: it
                # keeps nothing of the call (a C call's method holds its cursor).
                arg = None
                signal.raise_signal(self._signum)

    def start(self, at=None):
        """Count from here on, pressing at the ``at``-th call."""
        with self._lock:
            self.calls, self.orm_set_up_call, self.pressed_at, self.pressed_in_main_thread = 0, None, None, None
            self.rows_read_calls = []
            self._at, self._on = at, True
        threading.setprofile(self._hook)
        sys.setprofile(self._hook)

    def stop(self):
        """Stop counting; a press that another thread made meanwhile has
        reached the main thread as this returns (it presses under the lock).
        Idempotent: a KeyboardInterrupt may cut it short."""
        self._on = False
        sys.setprofile(None)
        threading.setprofile(None)
        with self._lock:
            self._on, self._at = False, None


def raised_in(error):
    """Where the error was raised: the innermost frame of its traceback (past
    the presses' own hook) as (file, function), and its frames inside the
    libraries, as file:line."""
    innermost, library_frames = None, []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename != __file__:
            innermost = (code.co_filename, code.co_name)
        if any(folder in code.co_filename for folder in LIBRARY_FOLDERS):
            library_frames.append("%s:%d" % (code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return innermost, library_frames


def delivered_by_the_package(innermost) -> bool:
    """Whether ``raised_in``'s innermost frame is the package's delivery of a
    held Ctrl-C."""
    return innermost is not None and innermost[0].endswith(DELIVERY[0]) and innermost[1] == DELIVERY[1]


def descriptors_on(path):
    """This process's descriptors on the file and its side files."""
    names = {path, *(path + suffix for suffix in SIDE_FILE_SUFFIXES)}
    fds = "/proc/self/fd"
    count = 0
    for fd in os.listdir(fds):
        try:
            count += os.readlink(os.path.join(fds, fd)) in names
        except OSError:
            pass  # the listing's own descriptor, closed meanwhile
    return count


def outcome_of(call):
    """"ok", or the error that the call ended by."""
    try:
        call()
        return "ok"
    except Exception as error:  # noqa: BLE001 - reported, the test reads it
        return "%s: %s" % (type(error).__name__, str(error)[:500])


def interrupted(call, presses, at, kept, ending=KeyboardInterrupt):
    """Run the call with Ctrl-C pressed at the ``at``-th call into the
    libraries, each KeyboardInterrupt (or what the press's handler raises:
    ``ending``) kept as a notebook keeps the last error. Where they came:
    "call" (the call ended by it), "next statement" (the call completed, a
    press from another thread at its very end reached the main thread right
    after it)."""
    where = []
    presses.start(at)
    try:
        call()
    except ending as error:
        kept.append(error)
        where.append("call")
    while True:
        try:
            presses.stop()
            _next_statement()
            return where
        except ending as error:
            kept.append(error)
            where.append("next statement")


def _next_statement():
    """A step of Python's own, where a press that is due lands."""
