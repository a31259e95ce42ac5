"""Whether a study file is in use, asked of SQLite itself: any connection that
holds it open in write-ahead-log mode, in this process or another, counts; the
question never changes the file."""

import os
import sqlite3
import subprocess
import sys

import pytest

from tarnwick._study.file_in_use import study_file_in_use


def wal_file(path):
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("CREATE TABLE t (x)")
        connection.execute("INSERT INTO t VALUES (1)")
    connection.close()


def reading_connection(path):
    connection = sqlite3.connect(path)
    connection.execute("SELECT count(*) FROM t").fetchone()
    return connection


HOLDER = (
    "import sqlite3, sys\n"
    "connection = sqlite3.connect(sys.argv[1])\n"
    "connection.execute('SELECT count(*) FROM t').fetchone()\n"
    "print('holding', flush=True)\n"
    "sys.stdin.readline()\n"
)


def test_a_connection_of_this_process_or_another_holds_the_file(tmp_path):
    path = str(tmp_path / "study.db")
    wal_file(path)
    assert not study_file_in_use(path)
    connection = reading_connection(path)
    try:
        assert study_file_in_use(path)
        assert study_file_in_use(path)  # asking twice drops none of this process's locks
        assert connection.execute("SELECT count(*) FROM t").fetchone() == (1,)
    finally:
        connection.close()
    assert not study_file_in_use(path)
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline() == "holding\n"
        assert study_file_in_use(path)
    finally:
        holder.communicate("done\n", timeout=60)
    assert not study_file_in_use(path)
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    connection.close()
    assert sorted(os.listdir(tmp_path)) == ["study.db"]


@pytest.mark.parametrize(
    "make",
    [
        lambda path: None,
        lambda path: open(path, "wb").close(),
        lambda path: open(path, "wb").write(b"plain text, not a database" * 40),
    ],
    ids=["missing", "empty", "text"],
)
def test_what_is_no_database_is_not_in_use_and_stays_as_it_was(tmp_path, make):
    path = str(tmp_path / "study.db")
    make(path)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    assert not study_file_in_use(path)
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before
