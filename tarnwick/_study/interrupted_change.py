"""A change that a killed writer left half made in a study file in
rollback-journal mode (files of earlier releases, and files another
connection held when a fit began).

The writer had already written some of the change's pages into the file;
the ``-journal`` beside it holds what they overwrote. SQLite rolls the change
back on the next read by a process that may write the file and its
directory. Any other reader must not read the file's pages: they are half the
change's (measured: the best parameters of the very trial the killed writer
had changed, or a schema that reads as a damaged file). It is told so, and
the file and journal are left for a reader that may roll them back."""

from __future__ import annotations

import os

from tarnwick._study.file_errors import StudyFileError, sqlite_error_in

# SQLite's extended result code: the file has a hot journal that this
# connection may not roll back.
_SQLITE_READONLY_ROLLBACK = 776


class InterruptedChange(StudyFileError):
    """A writer was stopped in the middle of a change to the study file, and
    this process may not roll the change back."""


def needs_rollback(error: BaseException) -> bool:
    """Whether SQLite refused a read because the change of a stopped writer
    must be rolled back first, which this connection may not do."""
    cause = sqlite_error_in(error)
    return getattr(cause, "sqlite_errorcode", None) == _SQLITE_READONLY_ROLLBACK


def journal_path(database_path: str) -> str:
    return database_path + "-journal"


def hot_journal_beside(database_path: str) -> bool:
    """Whether a journal lies beside the file that SQLite would roll back, by
    SQLite's test of the journal itself: there, and its first byte not zero (a journal kept
    after its transaction ended, in journal_mode=PERSIST, has its header
    zeroed). One that cannot be read counts as hot, as SQLite counts it. A
    plain open of the journal is safe: SQLite locks the database file, never
    its journal."""
    try:
        with open(journal_path(database_path), "rb") as journal:
            first_byte = journal.read(1)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    return first_byte not in (b"", b"\0")


def interrupted_change_error(database_path: str) -> InterruptedChange:
    return InterruptedChange(
        "The study file %s could not be read: a process writing to it was stopped in the middle of a change, "
        "and the journal %s beside it holds what that change overwrote. The next read by a process that may "
        "write the file and its directory %s rolls the change back; this process may not, so it read nothing. "
        "Read the study once from such a process (the user who fits it), then read it here again; nothing was "
        "changed or removed" % (database_path, journal_path(database_path), os.path.dirname(database_path) or ".")
    )
