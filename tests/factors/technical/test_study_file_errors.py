"""What goes wrong with a study file is said in plain words that name it: a
full disk, a read-only directory, a damaged file, a lock held by another
process past the lock timeout (or, for a read, past SQLite's busy timeout), a
file erased meanwhile or that may not be read, a best trial without the
factor's parameters, a name too long for the file system. The SQLite error
stays chained below."""

import contextlib
import os
import pwd
import sqlite3
import subprocess
import sys
import time

import optuna
import pytest
import sqlalchemy

from optuna.trial import TrialState

import fitting_doubles
from fitting_doubles import DRAW_GATE, WALK_GATE, BusyElsewhereDoubleFactor, DoubleFactor, GatedDoubleFactor
from study_processes import (
    PROCESS_SECONDS, STEM, STUDY, as_an_earlier_version_left_it, copied_with_its_log_only, finish,
    leave_trials_in_the_log, load, run_in_read_only_directory, run_without_overrides,
    skip_unless_rights_can_be_dropped, start_python, start_without_write_access,
)
from tarnwick._study import lock_timeout
from tarnwick._study import storage as study_storage
from tarnwick._study.file_errors import StudyFileError, sqlite_error_in
from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
from tarnwick.synthetic import make_ohlcv_frame
from worker_pools import ready_workers

PATH_TEXT = "The study file %s "


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def path():
    return os.path.abspath(STEM + ".db")


def integrity():
    with sqlite3.connect(STEM + ".db") as connection:
        result = connection.execute("PRAGMA integrity_check").fetchall()
    connection.close()
    return result


@pytest.fixture
def fill_the_disk():
    """From its call on, no new connection may grow the file by a page: SQLite
    then fails a write with its own "database or disk is full"."""

    def no_more_pages(dbapi_connection, connection_record):
        pages = dbapi_connection.execute("PRAGMA page_count").fetchone()[0]
        dbapi_connection.execute("PRAGMA max_page_count=%d" % pages)

    yield lambda: sqlalchemy.event.listen(sqlalchemy.pool.Pool, "connect", no_more_pages)
    if sqlalchemy.event.contains(sqlalchemy.pool.Pool, "connect", no_more_pages):
        sqlalchemy.event.remove(sqlalchemy.pool.Pool, "connect", no_more_pages)


@pytest.mark.parametrize("storage_switch", ["", "public"])
def test_a_full_disk_during_a_fit_names_the_file(fill_the_disk, monkeypatch, storage_switch):
    monkeypatch.setenv("TARNWICK_STUDY_STORAGE", storage_switch)
    DoubleFactor().fit(2)
    fill_the_disk()
    with pytest.raises(StudyFileError, match="could not be written: the disk is full") as raised:
        DoubleFactor().fit(200)
    assert str(raised.value).startswith(PATH_TEXT % path())
    assert sqlite_error_in(raised.value).sqlite_errorname == "SQLITE_FULL"
    assert integrity() == [("ok",)]


@pytest.mark.parametrize("earlier_fit", [True, False], ids=["its file there", "a new file"])
def test_a_fit_in_a_read_only_directory_names_the_file_and_the_directory(tmp_path, earlier_fit):
    # A new file, made under another name first, is still named as itself.
    if earlier_fit:
        DoubleFactor().fit(2)
    code = (
        "from fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError, sqlite_error_in\n"
        "try:\n    DoubleFactor().fit(2)\nexcept StudyFileError as error:\n"
        "    print(error)\n    print(sqlite_error_in(error).sqlite_errorname)\n"
    )
    out = run_in_read_only_directory(code, tmp_path)
    message, cause = out.strip().splitlines()
    assert message == PATH_TEXT % path() + "could not be written: the directory %s is read-only" % tmp_path
    assert cause.startswith("SQLITE_")


def test_a_log_that_cannot_be_read_in_a_read_only_directory_is_refused_not_ignored(tmp_path):
    # A -shm beside the log may belong to a fit at work: only SQLite may read
    # the file then, and here it cannot.
    DoubleFactor().fit(2)
    leave_trials_in_the_log(tmp_path, 3)
    os.chmod(path() + "-shm", 0)
    before = sorted(os.listdir(tmp_path))
    code = (
        "from fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError\n"
        "try:\n    DoubleFactor().get_full_backtest_results()\nexcept StudyFileError as error:\n    print(error)\n"
    )
    out = run_in_read_only_directory(code, tmp_path)
    assert out.strip() == (
        PATH_TEXT % path() + "could not be read with its write-ahead log %s-wal: its shared-memory index %s-shm "
        "cannot be read here; read it where its directory may be written" % (path(), path())
    )
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("make_folder", [None, lambda folder: folder.write_text("a file, not a folder")])
def test_a_private_copy_without_a_temporary_folder_names_the_file_and_the_folder(tmp_path, make_folder):
    database_path = copied_with_its_log_only(tmp_path)
    folder = tmp_path / "temporary"
    if make_folder is not None:
        make_folder(folder)
    code = (
        "import tempfile\ntempfile.tempdir = %r\nfrom fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError\n"
        "try:\n    DoubleFactor().get_full_backtest_results()\nexcept StudyFileError as error:\n    print(error)\n"
        % str(folder)
    )
    out = run_in_read_only_directory(code, tmp_path / "deployed")
    assert out.startswith(
        PATH_TEXT % database_path + "could not be read with its write-ahead log %s-wal: its private copy could "
        "not be made in the temporary folder %s (" % (database_path, folder)
    )


# A reader's connection, closed without removing its side files, as one that
# may not write the file leaves them.
READER_LEAVING_ITS_SIDE_FILES = (
    "import os, sqlite3\nconnection = sqlite3.connect(%r)\n"
    "connection.execute('SELECT count(*) FROM trials').fetchone()\nos._exit(0)\n"
)


@pytest.mark.parametrize("storage_switch", ["", "public"])
def test_a_fit_beside_side_files_another_user_left_in_a_shared_directory_names_them_and_their_owner(
    tmp_path, storage_switch
):
    skip_unless_rights_can_be_dropped()
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody to own the side files")
    DoubleFactor().fit(2)
    finish(start_python(READER_LEAVING_ITS_SIDE_FILES % path(), tmp_path))
    side_files = [path() + "-wal", path() + "-shm"]
    for side_file in side_files:
        os.chown(side_file, nobody.pw_uid, nobody.pw_gid)
    tmp_path.chmod(0o1777)
    code = (
        "from fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError\n"
        "try:\n    DoubleFactor().fit(2)\nexcept StudyFileError as error:\n    print(error)\n"
    )
    out = finish(start_without_write_access(code, tmp_path, TARNWICK_STUDY_STORAGE=storage_switch))
    assert out.strip() == PATH_TEXT % path() + (
        "could not be written: its side files %s and %s belong to user nobody and this process may not write "
        "them (another user's connection made them, as a read from a shared directory does); once no process "
        "has the study open, ask nobody or an administrator to remove them, then run again" % tuple(side_files)
    )


def test_an_erase_in_a_read_only_directory_names_the_file_and_the_directory_and_removes_nothing(tmp_path):
    DoubleFactor().fit(2)
    leave_trials_in_the_log(tmp_path, 2)  # with both side files
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    code = (
        "from fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError\n"
        "try:\n    DoubleFactor().erase_fit_memory()\nexcept StudyFileError as error:\n    print(error)\n"
    )
    out = run_in_read_only_directory(code, tmp_path)
    assert out.strip() == (
        "The study file %s could not be removed: the directory %s is read-only; nothing was removed"
        % (path(), tmp_path)
    )
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before
    assert sorted(before) == sorted(STEM + ".db" + suffix for suffix in ("", "-wal", "-shm"))


# Another process's write transaction, as a database browser holds one: taken
# at once, or once a trial of the fit waits at the gate, and then held until
# its input ends.
LOCK_HOLDER = (
    "import os, sqlite3, sys, time\n"
    "database, begin, gate = sys.argv[1:]\n"
    "deadline = time.monotonic() + %d\n"
    "while gate and not os.path.exists(gate + '.reached') and time.monotonic() < deadline:\n"
    "    time.sleep(0.05)\n"
    "holder = sqlite3.connect(database, isolation_level=None, timeout=%d)\n"
    "holder.execute(begin)\n"
    "if gate:\n"
    "    open(gate + '.open', 'w').close()\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
) % (PROCESS_SECONDS, PROCESS_SECONDS)
SHORT_LOCK_TIMEOUT_SECONDS = 2


@contextlib.contextmanager
def lock_held(database_path, begin, gate=""):
    """Another process holding the file with the ``begin`` statement (at once,
    or once a trial reaches the gate) until the block ends; that process."""
    holder = subprocess.Popen(
        [sys.executable, "-c", LOCK_HOLDER, database_path, begin, gate],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        if not gate:
            assert holder.stdout.readline() == "held\n"
        yield holder
    finally:
        holder.communicate("", timeout=PROCESS_SECONDS)


@pytest.mark.parametrize("storage_switch", ["", "public"])
@pytest.mark.parametrize(
    "gate, n_jobs, earlier_file",
    [("", 1, False), (WALK_GATE, 1, False), (WALK_GATE, 2, False), (DRAW_GATE, 1, True), (WALK_GATE, 1, True)],
    ids=["opening", "telling", "telling-from-workers", "asking-in-an-earlier-file", "telling-in-an-earlier-file"],
)
def test_a_fit_that_waits_out_the_lock_timeout_names_the_file_and_says_what_to_do(
    monkeypatch, storage_switch, gate, n_jobs, earlier_file
):
    monkeypatch.setenv("TARNWICK_STUDY_STORAGE", storage_switch)
    monkeypatch.setattr(lock_timeout, "SQLITE_LOCK_TIMEOUT_SECONDS", SHORT_LOCK_TIMEOUT_SECONDS)
    DoubleFactor().fit(1)
    begin = "BEGIN IMMEDIATE"
    if earlier_file:
        # A file in rollback-journal mode, kept so as when a reader holds it
        # while the fit opens it: there an exclusive lock stops reads too,
        # even the storage's check of whether the file changed.
        as_an_earlier_version_left_it()
        monkeypatch.setattr(study_storage, "move_into_write_ahead_log", lambda database_path, connections: False)
        begin = "BEGIN EXCLUSIVE"
    if gate:
        open(gate, "w").close()
    if n_jobs > 1:
        ready_workers(n_jobs)  # else the gated trial may be scored here
    with lock_held(path(), begin, gate), pytest.raises(StudyFileError) as raised:
        GatedDoubleFactor().fit(2, n_jobs)
    assert str(raised.value).startswith(
        PATH_TEXT % path() + "was locked by another process for the whole lock timeout of %d seconds"
        % SHORT_LOCK_TIMEOUT_SECONDS
    )
    assert "commit or close its connection, then fit again" in str(raised.value)
    assert sqlite_error_in(raised.value).sqlite_errorname == "SQLITE_BUSY"
    # Nothing was lost: the earlier trial stays, and the next fit goes on.
    assert integrity() == [("ok",)]
    DoubleFactor().fit(1)
    states = [t.state for t in load().trials]
    assert states[0] == states[-1] == TrialState.COMPLETE


ANOTHER_STUDY_FILE = "another-study.db"


def write_to_another_study_file():
    """What a classifier of the user's own might do in a walk: write to its
    own study file, which another process holds locked."""
    with open_study_storage(os.path.abspath(ANOTHER_STUDY_FILE)) as storage:
        study_storage.create_or_load_study(storage, "another", optuna.samplers.RandomSampler())


@pytest.mark.parametrize("storage_switch", ["", "public"])
@pytest.mark.parametrize(
    "locked, n_jobs", [("own", 1), ("own", 2), ("study", 1)],
    ids=["own-database", "own-database-in-workers", "another-study-file"],
)
def test_a_lock_on_another_database_met_in_a_trial_fails_the_trial_like_any_error(
    monkeypatch, storage_switch, locked, n_jobs
):
    # Only a lock on this fit's own study file is its lock timeout: that one
    # leaves the trials to the stale sweep; any other fails them now.
    monkeypatch.setenv("TARNWICK_STUDY_STORAGE", storage_switch)
    DoubleFactor().fit(1)
    with contextlib.ExitStack() as held:
        if locked == "study":
            # Waited out, so made short; elsewhere the fit's own file keeps its
            # lock timeout, which its workers' writes never outlast however
            # slow the machine.
            monkeypatch.setattr(lock_timeout, "SQLITE_LOCK_TIMEOUT_SECONDS", SHORT_LOCK_TIMEOUT_SECONDS)
            with open_study_storage(os.path.abspath(ANOTHER_STUDY_FILE)):
                pass
            holder = held.enter_context(contextlib.closing(sqlite3.connect(ANOTHER_STUDY_FILE, isolation_level=None)))
            holder.execute("BEGIN IMMEDIATE")
            monkeypatch.setattr(fitting_doubles, "busy_elsewhere", write_to_another_study_file)
        if n_jobs > 1:
            ready_workers(n_jobs)
        with pytest.raises(Exception) as raised:
            BusyElsewhereDoubleFactor().fit(4, n_jobs)
    assert sqlite_error_in(raised.value).sqlite_errorname == "SQLITE_BUSY"
    assert "was locked by another process" not in str(raised.value)
    states = [t.state for t in load().trials]
    assert TrialState.RUNNING not in states
    assert states[0] == TrialState.COMPLETE and TrialState.FAIL in states


# The real factor's default objective: its predict reads the stand-in's study file.
OBJECTIVE = "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns"
# SQLite's busy timeout is 5 s: far from it, on a loaded machine too.
READ_CAP_SECONDS = 20
LOCKED_TEXT = (
    "could not be read: another process holds it locked, and it stayed locked for the whole wait of 5 seconds"
)


def predicting_factor():
    frame = make_ohlcv_frame(n_securities=2, n_bars=300, n_cointegrated_pairs=1, seed=5)
    return PairsTradingSerialCointegrationFactor("double", frame, 1440, [], True)


def directory_contents(directory):
    """Every file of the directory and its bytes (never through a storage:
    opening one moves a rollback-journal file into write-ahead-log mode)."""
    return {name: (directory / name).read_bytes() for name in os.listdir(directory)}


# Timed: the read, its wait of 5 s included, must end within READ_CAP_SECONDS.
@pytest.mark.serial
@pytest.mark.parametrize("call, error, text", [
    (lambda: DoubleFactor(objective=OBJECTIVE).get_full_backtest_results(), StudyFileError, LOCKED_TEXT),
    (lambda: predicting_factor().predict(), StudyFileError, LOCKED_TEXT),
    # The erase still looks for a running fit first, then names the holder.
    (lambda: DoubleFactor(objective=OBJECTIVE).erase_fit_memory(), Exception, "IS IN USE BY A RUNNING FIT"),
], ids=["get_full_backtest_results", "predict", "erase_fit_memory"])
@pytest.mark.usefixtures("offline_in_tmp_dir")  # a read that went through would run the backtest
def test_a_read_beside_a_lock_held_elsewhere_ends_in_seconds_naming_the_file(tmp_path, call, error, text):
    # A database browser with changes not yet committed, on a file in
    # rollback-journal mode: no reader may read it meanwhile.
    DoubleFactor(objective=OBJECTIVE).fit(2)
    database_path = _fitting.study_database_path(DoubleFactor(objective=OBJECTIVE))
    as_an_earlier_version_left_it(database_path)
    before = directory_contents(tmp_path)
    with lock_held(database_path, "BEGIN EXCLUSIVE") as holder:
        started = time.monotonic()
        with pytest.raises(error, match=text) as raised:
            call()
        assert time.monotonic() - started < READ_CAP_SECONDS
    message = str(raised.value)
    if error is StudyFileError:
        assert message.startswith(PATH_TEXT % database_path + LOCKED_TEXT)
        assert "Let that process finish, or commit or close its connection, then read it again" in message
        assert sqlite_error_in(raised.value).sqlite_errorname == "SQLITE_BUSY"
    else:
        assert message.startswith("FIT FILE: %s IS IN USE" % os.path.basename(database_path))
        assert "IT IS HELD OPEN BY PID %d" % holder.pid in message
    assert directory_contents(tmp_path) == before


def test_a_read_from_a_read_only_directory_beside_a_lock_held_elsewhere_says_it_is_locked(tmp_path):
    # Where the reader may not write, the file is never read past the lock
    # (its pages may be being written).
    DoubleFactor().fit(2)
    as_an_earlier_version_left_it()
    before = directory_contents(tmp_path)
    # The same study load as get_full_backtest_results's, without its run.
    code = (
        "from fitting_doubles import DoubleFactor\n"
        "from tarnwick._study.file_errors import StudyFileError\n"
        "from tarnwick.factors.technical import _fitting\n"
        "try:\n    _fitting.load_best_params(DoubleFactor())\nexcept StudyFileError as error:\n    print(error)\n"
    )
    with lock_held(path(), "BEGIN EXCLUSIVE"):
        out = run_in_read_only_directory(code, tmp_path)
    assert out.startswith(PATH_TEXT % path() + LOCKED_TEXT)
    assert directory_contents(tmp_path) == before


# get_full_backtest_results, counting the connections it opens to the study
# file; ``meanwhile`` runs just before each.
COUNTED_READ = (
    "import os, sqlite3\n"
    "from fitting_doubles import DoubleFactor\n"
    "database_path, opened, connect = os.path.abspath(%r), [], sqlite3.connect\n"
    "def counted(database, *args, **kwargs):\n"
    "    if database_path in database:\n"
    "        opened.append(database)\n"
    "        %s\n"
    "    return connect(database, *args, **kwargs)\n"
    "sqlite3.connect = counted\n"
    "try:\n    DoubleFactor().get_full_backtest_results()\n"
    "except Exception as error:\n    print(len(opened))\n    print(type(error).__name__)\n    print(error.args[0])\n"
)


@pytest.mark.parametrize("mode, meanwhile, said", [
    # Another process's erase_fit_memory, just after the file was found.
    (0o644, "os.path.exists(database_path) and os.remove(database_path)",
     lambda directory: ["KeyError", "No fit file %s in the working directory %s, please fit the factor first"
                        % (STEM + ".db", directory)]),
    (0, "pass",
     lambda directory: ["StudyFileError", PATH_TEXT % path() + "could not be read: this process may not read it "
                        "(unable to open database file)"]),
], ids=["erased-meanwhile", "may-not-be-read"])
def test_a_file_that_is_not_there_or_may_not_be_read_is_said_at_once(tmp_path, mode, meanwhile, said):
    DoubleFactor().fit(2)
    os.chmod(path(), mode)
    out = run_without_overrides(COUNTED_READ % (STEM + ".db", meanwhile), tmp_path)
    assert out.splitlines() == ["1"] + said(tmp_path)


def truncated(path):
    DoubleFactor().fit(30)
    os.truncate(path, os.path.getsize(path) // 2)


@pytest.mark.parametrize("call", [lambda: DoubleFactor().fit(1), lambda: _fitting.load_best_params(DoubleFactor())])
def test_a_damaged_study_file_is_named_and_called_damaged(call):
    truncated(path())
    with pytest.raises(StudyFileError, match="is damaged .database disk image is malformed.") as raised:
        call()
    assert str(raised.value).startswith(PATH_TEXT % path())
    assert sqlite_error_in(raised.value).sqlite_errorname == "SQLITE_CORRUPT"


def test_a_best_trial_without_the_factors_parameters_is_named():
    DoubleFactor().fit(2)
    with open_study_storage(path()) as storage:
        study = optuna.load_study(study_name=STUDY, storage=storage)
        # As a trial told by hand through optuna's command line.
        study.add_trial(optuna.trial.create_trial(
            params={"x": 1.0}, distributions={"x": optuna.distributions.FloatDistribution(0.0, 2.0)}, value=1e9,
        ))
    for read in (_fitting.load_best_params, lambda factor: factor.get_full_backtest_results(),
                 lambda factor: factor.fit(1)):
        with pytest.raises(KeyError) as raised:
            read(DoubleFactor())
        assert raised.value.args[0] == (
            "The best trial of study %s in file %s lacks the factor's parameter size_of_rolling_windows"
            % (STUDY, path())
        )


LONG_NAME = "u" * 240  # with the rest of the study file's name, well over 255 bytes


@pytest.mark.parametrize("call", ["fit", "get_full_backtest_results"])
def test_a_universe_name_too_long_for_the_file_system_is_refused(tmp_path, call):
    with pytest.raises(Exception, match="is too long for the file system") as raised:
        getattr(DoubleFactor(universe_name=LONG_NAME), call)()
    assert LONG_NAME in str(raised.value)
    assert os.listdir(tmp_path) == []
