"""The SQLite connections that one call of the package opens on study files,
closed together as the call ends, whatever ends it.

Measured need: a Ctrl-C that landed while a fit opened its storage left the
connections made so far with nobody to close them. The error's traceback
keeps the frames that hold them, and a notebook keeps the last error
(``sys.last_traceback``), as does ``except KeyboardInterrupt as error``: the
file stayed open for as long, and every ``erase_fit_memory()`` of the process
was refused for the package's own connection (16 of 16 interrupts once a
connection was open). SQLAlchemy's ``dispose()`` closes only the connections
its pool holds, not one checked out when the error came.

Every connection is opened through an ``OpenedConnections`` made before it,
and recorded there in the same step as it is opened, Ctrl-C held over both:
a Ctrl-C never lands between a connection's making and its record, nor
inside Python's sqlite3 while it makes one (a connection cut there cannot be
closed at all until the garbage collector finds it). The block's end closes
them all. SQLAlchemy's engines open theirs through ``dbapi_module()``, the
sqlite3 module with that one function replaced, so optuna's storage is used
unchanged.

A connection closes its statements before itself (``_ClosingConnection``):
SQLite keeps the file of a closed connection open until its last statement
is finalized, and a statement that a Ctrl-C cut short lived on in the kept
traceback (2 of 13 presses into a later fit, every erase of the process
refused). And a connection is closed only by the thread that opened it, or
once that thread has ended: closing one that another thread was using
crashed the process (a segmentation fault, 3 of 3 runs, as a heartbeat beat
while its fit closed the storage)."""

from __future__ import annotations

import contextlib
import sqlite3
import sys
import threading
import types
import weakref

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import leaf_lock
from tarnwick._study.sqlite_uri import uri_path
from tarnwick._study.study_steps import no_retry, one_step


class _ClosingConnection(sqlite3.Connection):
    """A connection that closes the cursors made on it (its statements)
    before itself. Only weak references are kept, without a callback: no
    code of ours runs as a cursor is freed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._cursors = []

    def cursor(self, *args, **kwargs) -> sqlite3.Cursor:
        cursor = super().cursor(*args, **kwargs)
        if len(self._cursors) >= 64:
            self._cursors = [ref for ref in self._cursors if ref() is not None]
        self._cursors.append(weakref.ref(cursor))
        return cursor

    # sqlite3's own shortcuts make their cursors past ``cursor()``.
    def execute(self, *args) -> sqlite3.Cursor:
        return self.cursor().execute(*args)

    def executemany(self, *args) -> sqlite3.Cursor:
        return self.cursor().executemany(*args)

    def executescript(self, *args) -> sqlite3.Cursor:
        return self.cursor().executescript(*args)

    def close(self) -> None:
        cursors, self._cursors = self._cursors, []
        for ref in cursors:
            cursor = ref()
            if cursor is not None:
                with contextlib.suppress(sqlite3.Error):
                    cursor.close()
        super().close()


class OpenedConnections:
    """Every SQLite connection opened through ``connect`` (from any thread),
    closed by ``close_all()``, which the end of its ``with`` block calls.
    Once closed it opens no more: a storage's engine used after its call
    ended (a heartbeat thread that a second Ctrl-C left beating) gets an
    error instead of a connection that nobody would close."""

    def __init__(self):
        # (connection, the thread that opened it)
        self._connections = []
        self._closed = False
        self._lock = leaf_lock()

    def __enter__(self) -> OpenedConnections:
        return self

    def __exit__(self, *error) -> None:
        self.close_all()

    def connect(self, *args, **kwargs) -> sqlite3.Connection:
        """``sqlite3.connect(*args, **kwargs)``, recorded for closing."""
        with ctrl_c_held():
            with self._lock:
                if self._closed:
                    raise sqlite3.ProgrammingError("the call that opened this study file's storage has ended")
                connection = sqlite3.connect(*args, factory=_ClosingConnection, **kwargs)
                self._connections.append((connection, threading.current_thread()))
        return connection

    def query_only(self, database_path: str, timeout: float = 5.0) -> sqlite3.Connection:
        """A connection to the file that never makes it (mode=rw) and never
        writes to it (query_only), waiting ``timeout`` seconds at most for a
        lock. Not mode=ro: a read-only connection leaves a log's side files
        behind."""
        connection = self.connect("file:%s?mode=rw" % uri_path(database_path), uri=True, timeout=timeout)
        connection.execute("PRAGMA query_only=1")
        return connection

    def dbapi_module(self) -> types.ModuleType:
        """The sqlite3 module for SQLAlchemy's ``create_engine(module=...)``:
        the engine's connections are opened through ``connect``."""
        return _RecordingSqlite3(self)

    def close_all(self) -> None:
        """Close every connection opened so far by this thread or by a thread
        that has ended; a live thread's are left to it, and it closes them
        with ``close_this_thread()`` as it ends. One step for Ctrl-C: a
        press that landed as a closing freed SQLAlchemy's objects ran inside
        their weak references' callbacks, where Python drops it."""
        one_step(self._close_those, lambda thread: thread is threading.current_thread() or not _running(thread),
                 True, retry_on=no_retry)

    def close_this_thread(self) -> None:
        """Close the connections this thread opened (a thread that another
        one's ``close_all`` left them to, as it ends). One step, as
        ``close_all``."""
        one_step(self._close_those, lambda thread: thread is threading.current_thread(), False, retry_on=no_retry)

    def _close_those(self, opened_by, closed: bool) -> None:
        with self._lock:
            self._closed = self._closed or closed
            those = [pair for pair in self._connections if opened_by(pair[1])]
            self._connections = [pair for pair in self._connections if pair not in those]
        _close(connection for connection, _ in those)


def _running(thread: threading.Thread) -> bool:
    # Not ``is_alive()``: on Python 3.11 a thread whose join a Ctrl-C cut
    # reads as ended while it runs on.
    return thread.ident in sys._current_frames()


def _close(connections) -> None:
    failures = []
    for connection in connections:
        try:
            connection.close()
        except sqlite3.Error as error:  # the others are closed all the same
            failures.append(error)
    if failures:
        raise failures[0]


class _RecordingSqlite3(types.ModuleType):
    """The sqlite3 module, whose ``connect`` records each connection in an
    ``OpenedConnections``."""

    def __init__(self, opened: OpenedConnections):
        super().__init__(sqlite3.__name__)
        self._opened = opened

    def connect(self, *args, **kwargs) -> sqlite3.Connection:
        return self._opened.connect(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(sqlite3, name)
