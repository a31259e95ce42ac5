"""What a study file holds, read on a connection that only reads: a whole
study, or the start of one whose making was cut off.

A study file is made in steps, each committed on its own: optuna's tables
(each its own commit, as pysqlite commits a CREATE TABLE), their version
stamps (``version_info``, then alembic's ``alembic_version``), then the
study's row. A process killed between two of them (SIGKILL, a power cut)
leaves a file that holds some of them and no study; opening it through
optuna's storage makes the rest, so the next fit completes it."""

from __future__ import annotations

# What every optuna study file holds, whatever its schema version.
VERSION_TABLES = ("version_info", "alembic_version")
STUDY_TABLES = ("studies", "trials", "trial_params", "trial_values") + VERSION_TABLES


def _optuna_tables() -> frozenset:
    try:
        from optuna.storages._rdb.models import BaseModel
    except ImportError:  # a release that moved it: its tables are not told apart
        return frozenset()
    return frozenset(BaseModel.metadata.tables) | {"alembic_version"}


OPTUNA_TABLES = _optuna_tables()


def tables_of(connection) -> set:
    return {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}


def empty_version_table(connection) -> str | None:
    """The first version table of a file with all the study tables that holds
    no row (opening the file would write one in), or None."""
    for table in VERSION_TABLES:
        if connection.execute("SELECT count(*) FROM %s" % table).fetchone()[0] == 0:
            return table
    return None


def creation_cut_off(connection, tables) -> bool:
    """Whether the file holds nothing but a study file's first steps: only
    optuna's tables (some, all or none yet) and no study."""
    if not tables <= OPTUNA_TABLES:
        return False
    return "studies" not in tables or connection.execute("SELECT count(*) FROM studies").fetchone()[0] == 0


def holds_whole_study(connection, study_name: str) -> bool:
    """Whether the file holds every step of a study file and the study."""
    tables = tables_of(connection)
    if any(table not in tables for table in STUDY_TABLES) or empty_version_table(connection):
        return False
    row = connection.execute("SELECT 1 FROM studies WHERE study_name = ?", (study_name,)).fetchone()
    return row is not None
