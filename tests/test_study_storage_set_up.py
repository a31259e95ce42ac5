"""Opening a study file that other processes are setting up or hold locked:
the set-up is made again while they race it, all attempts together within one
lock timeout."""

import contextlib
import sqlite3
import types

import pytest
import sqlalchemy

from tarnwick._study import lock_timeout, storage
from tarnwick._study.file_errors import is_lock_timeout


class Clock:
    """time for the set-up: each attempt moves it on by what its wait took."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def locked_file(tmp_path):
    path = str(tmp_path / "locked.db")
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    return path, holder


@pytest.mark.parametrize("waited_per_attempt, attempts", [
    (10.0, 1),  # one attempt waited the whole timeout: no second wait
    (4.0, 3),  # attempts that each gave up early share the timeout: at 0, 4 and 8 s
    (0.0, storage._SET_UP_ATTEMPTS),  # races that cost no wait are tried the usual number of times
])
def test_set_up_attempts_share_one_lock_timeout(tmp_path, monkeypatch, waited_per_attempt, attempts):
    clock = Clock()
    monkeypatch.setattr(storage, "time", types.SimpleNamespace(monotonic=clock.monotonic, sleep=clock.sleep))
    monkeypatch.setattr(lock_timeout, "SQLITE_LOCK_TIMEOUT_SECONDS", 10)
    path, holder = locked_file(tmp_path)
    made = []

    def make():
        made.append(clock.now)
        clock.now += waited_per_attempt
        try:
            with contextlib.closing(sqlite3.connect(path, timeout=0)) as connection:
                connection.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError as error:
            raise sqlalchemy.exc.OperationalError("BEGIN IMMEDIATE", None, error) from error

    with pytest.raises(sqlalchemy.exc.OperationalError) as raised:
        storage._with_set_up_retries(make, path)
    holder.close()
    assert is_lock_timeout(raised.value, path)
    assert len(made) == attempts
