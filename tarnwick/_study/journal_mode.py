"""The journal mode of a study file.

A study file is in write-ahead-log mode for good, from the first storage opened
on it (``move_into_write_ahead_log``; a file of an earlier version is moved
once no reader keeps SQLite from it): readers go on while one process writes.
Its journal mode is never switched back, because no process can know that it
holds the last connection (a user's notebook may hold one too); switching
under a live connection deletes the log that connection still uses, and the
file is corrupted. Nothing here reads a study file outside SQLite either: on
POSIX, closing any descriptor of a file drops every SQLite lock this process
holds on it."""

from __future__ import annotations

import logging
import sqlite3
import time

from tarnwick._common.ctrl_c_held import ctrl_c_pressed_while_held
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.sqlite_uri import uri_path
from tarnwick._study.study_steps import LOCK_WAIT_SLICE_SECONDS, one_step

# How long moving a file into write-ahead-log mode waits for readers to let go.
_JOURNAL_SWITCH_WAIT_SECONDS = 5


def set_sqlite_pragmas(dbapi_connection, connection_record) -> None:
    # In write-ahead-log mode a commit need not wait for the disk
    # (synchronous NORMAL): a power cut may lose the last trials, never the
    # file. In rollback-journal mode NORMAL may damage the file on a power
    # cut, so SQLite's default stays there. The journal mode itself is never
    # set here (see ``move_into_write_ahead_log``).
    cursor = dbapi_connection.cursor()
    if cursor.execute("PRAGMA journal_mode").fetchone()[0] == "wal":
        cursor.execute("PRAGMA synchronous=NORMAL")
    cursor.close()


def move_into_write_ahead_log(database_path: str, connections: OpenedConnections) -> bool:
    """Move the study file into write-ahead-log mode (a new file is made in
    it), once, before a storage opens it; True when it is in that mode.

    Files written by earlier versions of this package rest in rollback-journal
    mode. SQLite refuses the switch while another connection reads the file
    (it needs the file to itself for an instant); it is tried for a few
    seconds, not for the whole lock timeout, and then the storage goes on in
    the file's mode, which is as safe, only slower: the next storage opened
    on the file tries again. A file in write-ahead-log mode is never switched
    back (see the module's docstring)."""
    return one_step(_move, database_path, connections, lock_timeout=_JOURNAL_SWITCH_WAIT_SECONDS,
                    retry_on=lambda error: False)


def _move(database_path: str, connections: OpenedConnections) -> bool:
    deadline = time.monotonic() + _JOURNAL_SWITCH_WAIT_SECONDS
    connection = connections.connect(
        "file:%s?mode=rwc" % uri_path(database_path), uri=True, timeout=LOCK_WAIT_SLICE_SECONDS
    )
    mode = "its"
    try:
        try:
            mode = connection.execute("PRAGMA journal_mode").fetchone()[0]
            if mode == "wal":
                return True
            mode = _switched_to_wal(connection, deadline)
        except sqlite3.OperationalError as error:
            if getattr(error, "sqlite_errorname", "") != "SQLITE_BUSY":
                raise
        if mode != "wal":
            logging.getLogger(PACKAGE_LOGGER_NAME).info(
                "STUDY FILE %s STAYS IN %s JOURNAL MODE FOR NOW: ANOTHER CONNECTION IS READING IT; "
                "THE NEXT STORAGE OPENED ON IT MOVES IT INTO WRITE-AHEAD-LOG MODE" % (database_path, mode.upper())
            )
        return mode == "wal"
    finally:
        connection.close()


def _switched_to_wal(connection, deadline: float) -> str:
    """The switch, tried in slices until the deadline or a Ctrl-C held
    meanwhile (then the file stays in its mode for now)."""
    while True:
        try:
            return connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        except sqlite3.OperationalError as error:
            if (getattr(error, "sqlite_errorname", "") != "SQLITE_BUSY" or time.monotonic() >= deadline
                    or ctrl_c_pressed_while_held()):
                raise
