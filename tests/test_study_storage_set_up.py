"""Opening a study file that other processes are setting up or hold locked:
the set-up is made again while they race it, all attempts together within one
lock timeout, each waiting for a lock a short slice at most, so that a Ctrl-C
is seen between two of them."""

import contextlib
import functools
import sqlite3
import types

import optuna
import pytest
import sqlalchemy

from hard_cap import within_hard_cap
from study_processes import as_an_earlier_version_left_it
from tarnwick._study import lock_timeout, storage, study_steps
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


@pytest.mark.parametrize("waited_per_attempt", [study_steps.LOCK_WAIT_SLICE_SECONDS, 0.0])
def test_set_up_attempts_share_one_lock_timeout(tmp_path, monkeypatch, waited_per_attempt):
    # A lock held for the whole timeout: waited out in slices (SQLite's wait
    # of one attempt), or refused at once, the attempts end once it is over.
    clock = Clock()
    monkeypatch.setattr(study_steps, "time", types.SimpleNamespace(monotonic=clock.monotonic, sleep=clock.sleep))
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
    assert made[0] == 0 and 10 <= clock.now <= 10 + waited_per_attempt + 0.01
    assert max(later - earlier for earlier, later in zip(made, made[1:])) <= study_steps.LOCK_WAIT_SLICE_SECONDS + 0.01


def test_the_storage_waits_a_slice_for_a_lock(tmp_path):
    # SQLite's busy wait runs in C, where no Ctrl-C is seen: each wait short.
    with storage.open_study_storage(str(tmp_path / "study.db")) as opened:
        with opened.engine.connect() as connection:
            timeout = connection.exec_driver_sql("PRAGMA busy_timeout").scalar()
    assert timeout == study_steps.LOCK_WAIT_SLICE_SECONDS * 1000


def losing_the_first_race(make):
    """``make``, but its first call loses a race of the set-up."""
    calls = []

    def racing(*args, **kwargs):
        calls.append(None)
        if len(calls) == 1:
            raise sqlalchemy.exc.IntegrityError(
                "INSERT", None, sqlite3.IntegrityError("UNIQUE constraint failed: studies.study_name"))
        return make(*args, **kwargs)

    return racing, calls


@pytest.mark.parametrize("step", ["opening", "loading"])
def test_the_attempts_after_a_lost_race_wait_for_a_lock_only_what_is_left(tmp_path, monkeypatch, step):
    # A second attempt given a whole lock timeout of its own would outlast
    # the hard cap.
    monkeypatch.setattr(lock_timeout, "SQLITE_LOCK_TIMEOUT_SECONDS", 2)
    path = str(tmp_path / "study.db")
    with storage.open_study_storage(path):
        pass
    if step == "opening":
        # A file in rollback-journal mode, kept so: an exclusive lock stops the storage's reads.
        as_an_earlier_version_left_it(path)
        monkeypatch.setattr(storage, "move_into_write_ahead_log", lambda database_path, connections: False)
        making, calls = losing_the_first_race(optuna.storages.RDBStorage.__init__)

        class Racing(optuna.storages.RDBStorage):
            __init__ = making

        monkeypatch.setattr(optuna.storages, "RDBStorage", Racing)
        set_up = functools.partial(storage.new_storage, path)
    else:
        opened = storage.new_storage(path)
        racing, calls = losing_the_first_race(optuna.create_study)
        monkeypatch.setattr(optuna, "create_study", racing)
        set_up = functools.partial(storage.create_or_load_study, opened, "new", optuna.samplers.RandomSampler())
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as holder:
        holder.execute("BEGIN EXCLUSIVE")
        # Through optuna's "An exception is raised during the commit" when loading.
        with pytest.raises(Exception) as raised:
            within_hard_cap(set_up)
    assert is_lock_timeout(raised.value, path)
    assert len(calls) >= 2
