"""How long a writer of a study file waits for the lock, and naming the file
when a write waited that long in vain."""

from __future__ import annotations

import contextlib

from tarnwick._study.file_errors import StudyFileError, is_lock_timeout, lock_timeout_error

# Parallel trials write to one SQLite file; a writer waits this long for the lock
# instead of failing with "database is locked".
SQLITE_LOCK_TIMEOUT_SECONDS = 300


@contextlib.contextmanager
def naming_lock_timeouts(database_path: str):
    """A write that waited out the lock timeout is said to have, naming the
    file: through optuna it reads "An exception is raised during the commit
    ... e.g. exceeding max length" on either storage."""
    try:
        yield
    except Exception as error:
        if not is_lock_timeout(error, database_path) or isinstance(error, StudyFileError):
            raise
        raise lock_timeout_error(database_path, SQLITE_LOCK_TIMEOUT_SECONDS) from error
