"""Whether a study file is in use: held open by a connection of any process
on this machine, asked of SQLite itself."""

from __future__ import annotations

import os
import sqlite3

from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.sqlite_uri import uri_path
from tarnwick._study.study_steps import no_retry, one_step


def study_file_in_use(database_path: str) -> bool:
    """True while a connection (of any process on this machine, this one
    included) holds the file open in write-ahead-log mode, as a fit does for
    its whole length.

    Asked of SQLite itself: an exclusive lock on the file is refused while
    another connection holds it open. The probe takes the lock for an instant
    and gives it back; it never changes the file's journal mode. One step for
    Ctrl-C, which never waits for a lock."""
    try:
        if os.stat(database_path).st_size == 0:
            return False
    except OSError:
        return False
    with OpenedConnections() as connections:
        return one_step(_exclusive_lock_refused, database_path, connections, retry_on=no_retry)


def _exclusive_lock_refused(database_path: str, connections: OpenedConnections) -> bool:
    try:
        connection = connections.connect("file:%s?mode=rw" % uri_path(database_path), uri=True, timeout=0)
    except sqlite3.Error:
        return False
    try:
        connection.execute("PRAGMA locking_mode=EXCLUSIVE")
        connection.execute("BEGIN EXCLUSIVE")
        connection.rollback()
        return False
    except sqlite3.OperationalError as error:
        return "locked" in str(error).lower()
    except sqlite3.Error:
        return False  # not a database
