"""Opening a study file that other processes are setting up or hold locked:
the set-up is made again while they race it, all attempts together within one
lock timeout, each waiting for a lock only what the earlier ones left."""

import contextlib
import functools
import sqlite3
import time
import types

import optuna
import pytest
import sqlalchemy

from hard_cap import within_hard_cap
from study_processes import as_an_earlier_version_left_it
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
    (4.0, 3),  # attempts that each gave up early share the timeout: at 0, 4 and 8 s, the last one for 2 s
    (0.0, storage._SET_UP_ATTEMPTS),  # races that cost no wait are tried the usual number of times
])
def test_set_up_attempts_share_one_lock_timeout(tmp_path, monkeypatch, waited_per_attempt, attempts):
    clock = Clock()
    monkeypatch.setattr(storage, "time", types.SimpleNamespace(monotonic=clock.monotonic, sleep=clock.sleep))
    monkeypatch.setattr(lock_timeout, "SQLITE_LOCK_TIMEOUT_SECONDS", 10)
    path, holder = locked_file(tmp_path)
    made = []

    def make(seconds_left):
        made.append(clock.now)
        # SQLite gives up when the lock stays held for what it may wait.
        clock.now += min(waited_per_attempt, seconds_left)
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
    assert clock.now <= 10


class SkippingClock:
    """time for the set-up: the real one, and whatever time is skipped."""

    def __init__(self):
        self.skipped = 0.0

    def monotonic(self):
        return time.monotonic() + self.skipped

    def sleep(self, seconds):
        time.sleep(seconds)


# What the set-up's first attempt leaves of the lock timeout: SQLite's own
# wait of the next one, far inside the test's hard cap.
LEFT_SECONDS = 0.5


def losing_the_first_race(clock, make):
    """``make``, but its first call loses a race of the set-up after using up
    all but LEFT_SECONDS of the lock timeout."""
    calls = []

    def racing(*args, **kwargs):
        calls.append(None)
        if len(calls) == 1:
            clock.skipped += lock_timeout.SQLITE_LOCK_TIMEOUT_SECONDS - LEFT_SECONDS
            raise sqlalchemy.exc.IntegrityError(
                "INSERT", None, sqlite3.IntegrityError("UNIQUE constraint failed: studies.study_name"))
        return make(*args, **kwargs)

    return racing, calls


@pytest.mark.parametrize("step", ["opening", "loading"])
def test_the_attempt_after_a_lost_race_waits_for_a_lock_only_what_is_left(tmp_path, monkeypatch, step):
    # The lock timeout as it is (minutes): an attempt given the whole of it
    # again would outlast the hard cap.
    clock = SkippingClock()
    monkeypatch.setattr(storage, "time", clock)
    path = str(tmp_path / "study.db")
    with storage.open_study_storage(path):
        pass
    if step == "opening":
        # A file in rollback-journal mode, kept so: an exclusive lock stops the storage's reads.
        as_an_earlier_version_left_it(path)
        monkeypatch.setattr(storage, "move_into_write_ahead_log", lambda database_path, connections: False)
        racing, calls = losing_the_first_race(clock, optuna.storages.RDBStorage)
        monkeypatch.setattr(optuna.storages, "RDBStorage", racing)
        set_up = functools.partial(storage.new_storage, path)
    else:
        opened = storage.new_storage(path)
        racing, calls = losing_the_first_race(clock, optuna.create_study)
        monkeypatch.setattr(optuna, "create_study", racing)
        set_up = functools.partial(storage.create_or_load_study, opened, "new", optuna.samplers.RandomSampler())
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        # Through optuna's "An exception is raised during the commit" when loading.
        with pytest.raises(Exception) as raised:
            within_hard_cap(set_up)
    assert is_lock_timeout(raised.value, path)
    assert len(calls) == 2
