"""Study files that a process killed while making one in place (as earlier
versions made them) left behind: the file, optuna's tables (each committed on
its own), their version stamps, but never the study's row. Each maker takes
the file's path."""

import os
import sqlite3

from tarnwick._study.storage import open_study_storage


def file_made_empty(path):
    open(path, "wb").close()


def file_without_tables(path):
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.close()


def storage_without_its_study(path):
    with open_study_storage(os.path.abspath(path)):
        pass


def some_tables_only(path):
    storage_without_its_study(path)
    connection = sqlite3.connect(path)
    kept = {"studies", "version_info"}
    for (table,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall():
        if table not in kept:
            connection.execute("DROP TABLE %s" % table)
    connection.close()


def tables_without_version_stamps(path):
    storage_without_its_study(path)
    with sqlite3.connect(path) as connection:
        connection.execute("DELETE FROM version_info")
        connection.execute("DELETE FROM alembic_version")
    connection.close()


# Each leaves some of optuna's tables and no study: a fit completes the file.
CUT_OFF_WITH_TABLES = [file_without_tables, some_tables_only, tables_without_version_stamps, storage_without_its_study]
CUT_OFF_CREATIONS = [file_made_empty, *CUT_OFF_WITH_TABLES]
