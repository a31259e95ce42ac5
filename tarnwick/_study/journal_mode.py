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

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._study.sqlite_uri import uri_path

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
    connection = connections.connect(
        "file:%s?mode=rwc" % uri_path(database_path), uri=True, timeout=_JOURNAL_SWITCH_WAIT_SECONDS
    )
    mode = "its"
    try:
        try:
            mode = connection.execute("PRAGMA journal_mode").fetchone()[0]
            if mode == "wal":
                return True
            mode = connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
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
