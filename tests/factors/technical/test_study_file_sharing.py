"""The factor's study file shared by processes: several fits of one study at
once, reading the best parameters (never writing), read-only directories,
erasing during a fit, lost and orphaned workers, and subclasses in workers.

Every concurrency case runs real processes, each bounded in time.
"""

import logging
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import optuna
import pytest
from joblib import Parallel, delayed
from optuna.trial import TrialState

import fitting_doubles
from core_affinity import CORE_COUNTS, pinned_to
from cut_off_study_files import CUT_OFF_CREATIONS, CUT_OFF_WITH_TABLES, file_made_empty
from fitting_doubles import DoubleFactor, DoubledScoreFactor, SlowDoubleFactor, ThreadCountFactor
from study_processes import (
    PROCESS_SECONDS, PACKAGE_ROOT, STEM, STUDY, TESTS_DIR, another_user, as_an_earlier_version_left_it,
    copied_with_its_log_only, finish, finish_step_by_step, leave_trials_in_the_log, load, run_as_another_user,
    run_in_read_only_directory, shared_directory, skip_unless_rights_can_be_dropped, start_python,
    start_without_write_access, trials_so_far, wait_until,
)
from tarnwick._study.storage import open_study_storage
from tarnwick._study import erasing, file_holders, trial_dispatch, wal_snapshot, worker_pool
from tarnwick.factors.technical import _fitting
from worker_pools import counting_jobs_sent, ready_workers


@pytest.fixture(autouse=True)
def _in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def at_the_same_moment(codes, cwd):
    """Start every script, each waiting for one moment after its imports."""
    moment = time.time() + 3.0
    prelude = "import time\nfrom fitting_doubles import *\ntime.sleep(max(0.0, %r - time.time()))\n" % moment
    processes = [start_python(prelude + code, cwd) for code in codes]
    return [finish(process) for process in processes]


def file_bytes(path):
    with open(path, "rb") as file:
        return file.read()


# --------------------------------------------------------------------------- several fits at once


def test_processes_fitting_a_new_study_file_at_the_same_moment_all_succeed(tmp_path):
    at_the_same_moment(["DoubleFactor().fit(3)"] * 4 + ["DoubleFactor().fit(4, 2)"] * 2, tmp_path)
    trials = load().trials
    assert len(trials) == 4 * 3 + 2 * 4
    assert all(t.state == TrialState.COMPLETE for t in trials)
    assert sorted(t.number for t in trials) == list(range(20))


def test_concurrent_fits_of_one_study_never_repeat_a_parameter_set(tmp_path):
    DoubleFactor().fit(2)
    at_the_same_moment(["DoubleFactor().fit(6)", "DoubleFactor().fit(6)", "DoubleFactor().fit(6, 2)"], tmp_path)
    params = [repr(sorted(t.params.items())) for t in load().trials]
    assert len(params) == 20
    # Every trial so far is a start-up (random) draw: repeats would mean shared seeds.
    assert len(set(params)) == len(params)


# --------------------------------------------------------------------------- reading the best parameters


def foreign_sqlite_file(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE prices (day TEXT, close REAL)")
    connection.close()


def study_of_another_name(path):
    with open_study_storage(os.path.abspath(path)) as storage:
        study = optuna.create_study(study_name="SomethingElse", storage=storage, direction="maximize")
        study.optimize(lambda trial: trial.suggest_float("x", 0, 1), n_trials=1)


def study_without_its_schema_version(path):
    DoubleFactor().fit(1)
    with sqlite3.connect(path) as connection:
        connection.execute("DELETE FROM alembic_version")
    connection.close()


def study_whose_trials_all_failed(path):
    with pytest.raises(ValueError):
        DoubleFactor(n_bars=40).fit(1)  # below 62 bars the first suggestion fails


def study_with_a_running_trial_only(path):
    with open_study_storage(os.path.abspath(path)) as storage:
        study = _fitting.create_or_load_study(DoubleFactor(), storage)
        with pytest.warns(UserWarning):
            study.ask()  # as an interrupt in the first trial of a killed fit leaves it


CUT_OFF = "holds no whole study: its creation was cut off .*a fit completes it, or erase_fit_memory\\(\\) removes it"
# Touch, a failed copy or download make one as well.
MAYBE_CUT_OFF = "may have been cut off"


@pytest.mark.parametrize(
    "make, error, text",
    [
        (file_made_empty, ValueError, MAYBE_CUT_OFF),
        *[(make, ValueError, CUT_OFF) for make in CUT_OFF_WITH_TABLES],
        (lambda path: open(path, "wb").write(b"not a database at all, just text" * 10), ValueError, "is not a study file"),
        (foreign_sqlite_file, ValueError, "is not a study file"),
        (study_without_its_schema_version, ValueError, "is not a study file"),
        (study_of_another_name, KeyError, "holds no study named " + STUDY),
        (study_whose_trials_all_failed, ValueError, "holds no completed trial"),
        (study_with_a_running_trial_only, ValueError, "holds no completed trial"),
    ],
)
# predict reads the best parameters through load_best_params.
@pytest.mark.parametrize("read", [lambda f: f.get_full_backtest_results(), _fitting.load_best_params])
def test_reading_best_parameters_never_writes_and_says_what_is_missing(tmp_path, make, error, text, read):
    path = STEM + ".db"
    make(path)
    before = {name: file_bytes(tmp_path / name) for name in os.listdir(tmp_path)}
    factor = DoubleFactor()
    with pytest.raises(error, match=text) as raised:
        read(factor)
    assert str(tmp_path / path) in str(raised.value)
    assert {name: file_bytes(tmp_path / name) for name in os.listdir(tmp_path)} == before
    assert factor._factor_best_params_dict is None


@pytest.mark.parametrize("make", CUT_OFF_CREATIONS)
def test_a_study_file_whose_creation_was_cut_off_is_completed_by_a_fit_or_erased(tmp_path, make):
    make(STEM + ".db")
    DoubleFactor().fit(1)
    assert DoubleFactor().get_full_backtest_results() is not None
    DoubleFactor().erase_fit_memory()
    make(STEM + ".db")
    DoubleFactor().erase_fit_memory()
    assert os.listdir(tmp_path) == []


def test_a_fit_leaves_the_file_in_write_ahead_log_mode_without_its_side_files(tmp_path):
    # The mode is kept for good: switching it back under another process's
    # connection corrupts the file.
    DoubleFactor().fit(3, 2)
    assert os.listdir(tmp_path) == [STEM + ".db"]
    with sqlite3.connect(STEM + ".db") as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    connection.close()


@pytest.mark.parametrize("left_as", ["wal", "delete", "log of a killed process"])
def test_prediction_from_a_read_only_directory(tmp_path, left_as):
    written, deployed, writable, temporary = (tmp_path / name for name in ("written", "deployed", "writable", "tmp"))
    for directory in (written, deployed, writable, temporary):
        directory.mkdir()
    os.chdir(written)
    DoubleFactor().fit(4)
    names = [STEM + ".db"]
    if left_as == "log of a killed process":
        stale = load().best_trial.params
        leave_trials_in_the_log(written, 30)
        # Copied with its log, without the shared-memory index.
        names.append(STEM + ".db-wal")
    else:
        # As fits leave it, or as earlier versions of this package did.
        with sqlite3.connect(STEM + ".db") as connection:
            connection.execute("PRAGMA journal_mode=%s" % left_as)
        connection.close()
    for name in names:
        shutil.copyfile(written / name, deployed / name)
        shutil.copyfile(written / name, writable / name)
    expected = load(str(writable / STEM))
    if left_as == "log of a killed process":
        assert len(expected.trials) == 34 and expected.best_trial.params != stale
    before = {name: file_bytes(deployed / name) for name in os.listdir(deployed)}
    code = (
        "import os\nfrom fitting_doubles import DoubleFactor\n"
        "try:\n    open('probe', 'w')\nexcept OSError:\n    pass\nelse:\n    raise SystemExit('directory is writable')\n"
        "factor = DoubleFactor()\nfactor.get_full_backtest_results()\nprint(repr(factor._factor_best_params_dict))\n"
    )
    out = run_in_read_only_directory(code, deployed, TMPDIR=str(temporary))
    assert eval(out) == expected.best_trial.params
    assert {name: file_bytes(deployed / name) for name in os.listdir(deployed)} == before
    assert os.listdir(temporary) == []


# The owner's process opens and closes the file all the time: its side files
# come and go under a reader that may not write the directory.
OWNER_LOOPS = {
    "reads": "factor = DoubleFactor()\nwhile True:\n    _fitting.load_best_params(factor)\n    open(%r, 'w').close()\n",
    "fits": "while True:\n    DoubleFactor().fit(3)\n    open(%r, 'w').close()\n",
}
OWNER_PRELUDE = (
    "import logging\nlogging.disable(logging.CRITICAL)\n"
    "from fitting_doubles import DoubleFactor\nfrom tarnwick.factors.technical import _fitting\n"
)
# The same study load as get_full_backtest_results's, without its run; a
# line as each read ends.
READS = 500
READS_BESIDE_THE_OWNER = (
    "from fitting_doubles import DoubleFactor\nfrom tarnwick.factors.technical import _fitting\n"
    "factor, failures = DoubleFactor(), []\n"
    "for _ in range(%d):\n"
    "    try:\n        _fitting.load_best_params(factor)\n"
    "    except Exception as error:\n        failures.append('%%s: %%s' %% (type(error).__name__, error))\n"
    "    print('read', flush=True)\n"
    "print(len(failures))\nprint('\\n'.join(failures[:5]))\n"
) % READS


@pytest.mark.parametrize("owner_loop", sorted(OWNER_LOOPS))
def test_a_reader_who_may_not_write_the_directory_reads_beside_the_owners_process(tmp_path, owner_loop):
    skip_unless_rights_can_be_dropped()
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chdir(shared)
    DoubleFactor().fit(4)
    # The side files SQLite makes take the file's mode: the reader can write none.
    os.chmod(STEM + ".db", 0o444)
    shared.chmod(0o555)
    looped = str(tmp_path / "looped")
    owner = start_python(OWNER_PRELUDE + OWNER_LOOPS[owner_loop] % looped, shared)
    try:
        wait_until(lambda: os.path.exists(looped) or owner.poll() is not None)
        assert owner.poll() is None, owner.communicate()[1][-3000:]
        # However long the reads take: each has a budget of its own.
        reads, out = finish_step_by_step(start_without_write_access(READS_BESIDE_THE_OWNER, shared), READS)
        assert owner.poll() is None, owner.communicate()[1][-3000:]
    finally:
        owner.kill()
        owner.communicate()
        shared.chmod(0o755)
    assert reads == ["read"] * READS
    assert out.split("\n")[0] == "0", out


def interrupted(call, at):
    """Run call with Ctrl-C raised as it enters its Python function number
    ``at`` (where Python looks for signals); whether it was interrupted."""
    entered = 0

    def trace(frame, event, arg):
        nonlocal entered
        if event == "call":
            entered += 1
            if entered == at:
                raise KeyboardInterrupt
        return None

    previous = sys.gettrace()
    sys.settrace(trace)
    try:
        call()
    except KeyboardInterrupt:
        return True
    finally:
        sys.settrace(previous)
    return False


def test_ctrl_c_anywhere_in_a_read_of_a_private_copy_leaves_no_folder(tmp_path, monkeypatch):
    database_path = copied_with_its_log_only(tmp_path)
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))

    def read():
        with wal_snapshot.snapshot_with_log(database_path) as copy:
            assert trials_so_far(copy[: -len(".db")]) == 5

    at = 1
    while interrupted(read, at):
        assert os.listdir(temporary) == [], "left behind by Ctrl-C at function %d" % at
        at += 1
    assert at > 20 and os.listdir(temporary) == []


# --------------------------------------------------------------------------- erasing during a fit


# A parallel fit's workers ready before it starts: on a study with trials, it
# hands every trial to them.
READY_WORKERS = "from worker_pools import ready_workers\nready_workers(%d)\n"


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_erase_is_refused_while_another_process_fits_the_study(tmp_path, caplog, n_jobs):
    # The erase comes while a trial of the fit waits at the walk gate (in a
    # worker, for parallel fits): however slow the machine, the fit runs.
    DoubleFactor().fit(1)
    open(fitting_doubles.WALK_GATE, "w").close()
    fitting = start_python(
        (READY_WORKERS % n_jobs if n_jobs > 1 else "")
        + "from fitting_doubles import GatedDoubleFactor\nGatedDoubleFactor().fit(12, %d)\n" % n_jobs, tmp_path,
    )
    try:
        wait_until(lambda: os.path.exists(fitting_doubles.WALK_GATE + ".reached"), PROCESS_SECONDS)
        with pytest.raises(Exception, match="IS IN USE BY A RUNNING FIT"):
            DoubleFactor().erase_fit_memory()
        assert os.path.exists(STEM + ".db")
    finally:
        open(fitting_doubles.WALK_GATE + ".open", "w").close()
        finish(fitting)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * (1 + 12)
    os.remove(fitting_doubles.WALK_GATE + ".reached")
    os.remove(fitting_doubles.WALK_GATE + ".open")
    with caplog.at_level(logging.INFO):
        DoubleFactor().erase_fit_memory()
    assert os.listdir(tmp_path) == []


def test_erase_is_refused_while_a_trial_beats_in_the_file(tmp_path):
    # A fit on another machine holds no connection here, but its trial beats.
    with open_study_storage(str(tmp_path / (STEM + ".db"))) as storage:
        study = _fitting.create_or_load_study(DoubleFactor(), storage)
        with pytest.warns(UserWarning):
            trial = study.ask()
        storage.record_heartbeat(trial._trial_id)
    with pytest.raises(Exception, match=r"\(1 RUNNING TRIALS WITH A RECENT HEARTBEAT\)"):
        DoubleFactor().erase_fit_memory()
    with sqlite3.connect(STEM + ".db") as connection:
        connection.execute("UPDATE trial_heartbeats SET heartbeat = datetime('now', '-1 hour')")
    connection.close()
    DoubleFactor().erase_fit_memory()
    assert os.listdir(tmp_path) == []


def journal_mode(path=STEM + ".db"):
    with sqlite3.connect(path) as connection:
        mode = connection.execute("PRAGMA journal_mode").fetchone()[0]
    connection.close()
    return mode


# A notebook holding an optuna study open, idle between steps: it opens the
# study as the refusal advises, and closes it with the statements the refusal
# names (each input line is run, each answered by one line).
IDLE_NOTEBOOK = (
    "import sys, optuna\n"
    "exec(sys.argv[1])\n"
    "len(study.trials)\n"
    "print('holding', flush=True)\n"
    "for line in sys.stdin:\n"
    "    exec(line)\n"
    "    print('done', flush=True)\n"
)


@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_erase_beside_an_idle_optuna_study_names_its_process_and_succeeds_once_it_is_closed_as_advised(
    tmp_path, journal
):
    DoubleFactor().fit(2)
    if journal == "delete":
        as_an_earlier_version_left_it()
    advice = erasing.CLOSING_ADVICE % {"path": os.path.abspath(STEM + ".db"), "study": STUDY}
    statements = advice.split("THE STORAGE IT WAS LOADED WITH: ")[1].split(" (del study")[0]
    opening, closing = statements.split("; ...; ")
    notebook = subprocess.Popen(
        [sys.executable, "-c", IDLE_NOTEBOOK, opening], cwd=tmp_path,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        assert notebook.stdout.readline() == "holding\n"
        with pytest.raises(Exception, match="IS IN USE BY A RUNNING FIT") as refused:
            DoubleFactor().erase_fit_memory()
        message = str(refused.value)
        assert "IF NO FIT IS RUNNING: IT IS HELD OPEN BY PID %d: %s -c " % (notebook.pid, sys.executable) in message
        assert advice in message
        # Nothing was lost: the notebook still writes to its study.
        notebook.stdin.write("study.set_user_attr('note', 1)\n")
        notebook.stdin.flush()
        assert notebook.stdout.readline() == "done\n"
        notebook.stdin.write(closing + "\n")
        notebook.stdin.flush()
        assert notebook.stdout.readline() == "done\n"
        assert load().user_attrs["note"] == 1
        DoubleFactor().erase_fit_memory()  # the notebook still runs, its connections closed
        assert os.listdir(tmp_path) == []
    finally:
        notebook.communicate("", timeout=PROCESS_SECONDS)
    assert notebook.returncode == 0


def test_a_rollback_journal_file_moves_into_write_ahead_log_mode_once_no_reader_keeps_it(tmp_path):
    DoubleFactor().fit(2)
    as_an_earlier_version_left_it()
    # A reader in the middle of a read: SQLite refuses the switch meanwhile.
    reader = sqlite3.connect(STEM + ".db", isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM trials").fetchone()
    log = tmp_path / "fit.log"
    with open(log, "w") as log_file:
        fitting = subprocess.Popen(
            [sys.executable, "-c", "from fitting_doubles import DoubleFactor\nDoubleFactor().fit(2)\n"],
            cwd=tmp_path, stderr=log_file, env=dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT])),
        )
    try:
        wait_until(lambda: "STAYS IN DELETE JOURNAL MODE FOR NOW" in log.read_text(), seconds=PROCESS_SECONDS)
    finally:
        reader.execute("COMMIT")
        reader.close()
        fitting.wait(timeout=PROCESS_SECONDS)
    assert fitting.returncode == 0, log.read_text()[-3000:]
    # The fit went on in the file's mode.
    assert journal_mode() == "delete"
    DoubleFactor().fit(1)
    assert journal_mode() == "wal"
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 5
    os.remove("fit.log")
    assert os.listdir(tmp_path) == [STEM + ".db"]


@pytest.mark.parametrize("journal, erased", [("delete", True), ("wal", False)])
def test_erase_where_no_process_can_be_seen(tmp_path, monkeypatch, caplog, journal, erased):
    # Without /proc an idle connection on a rollback-journal file cannot be
    # found: the erase goes on and says so; in write-ahead-log mode SQLite's
    # lock still shows it.
    monkeypatch.setattr(file_holders, "PROC_ROOT", str(tmp_path / "no-proc"))
    DoubleFactor().fit(1)
    if journal == "delete":
        as_an_earlier_version_left_it()
    holder = sqlite3.connect(STEM + ".db")
    holder.execute("SELECT count(*) FROM trials").fetchone()
    try:
        if erased:
            with caplog.at_level(logging.INFO):
                DoubleFactor().erase_fit_memory()
            assert "A CONNECTION LEFT OPEN ON IT, IDLE, COULD NOT BE LOOKED FOR" in caplog.text
        else:
            with pytest.raises(Exception, match=r"WHICH PROCESS CANNOT BE SEEN ON THIS SYSTEM"):
                DoubleFactor().erase_fit_memory()
    finally:
        holder.close()
    assert os.path.exists(STEM + ".db") is not erased


ERASE_AND_SAY_WHY_NOT = (
    "from fitting_doubles import DoubleFactor\n"
    "from tarnwick._study.file_errors import StudyFileError\n"
    "try:\n    DoubleFactor().erase_fit_memory()\nexcept StudyFileError as error:\n"
    "    print(error)\n    print(isinstance(error, PermissionError))\n"
)


@pytest.mark.parametrize("owner", ["eraser", "holder"])
def test_another_users_erase_beside_an_idle_rollback_journal_connection(shared_directory, owner):
    # The holder (this process, root) is one that the eraser (user nobody)
    # cannot see; in a directory with the sticky bit only the file's owner
    # may remove it.
    uid, gid = another_user()
    DoubleFactor().fit(1)
    as_an_earlier_version_left_it()
    if owner == "eraser":
        os.chown(STEM + ".db", uid, gid)
    holder = sqlite3.connect(STEM + ".db")
    holder.execute("SELECT count(*) FROM trials").fetchone()
    try:
        out, log = run_as_another_user(ERASE_AND_SAY_WHY_NOT, shared_directory)
    finally:
        holder.close()
    path = os.path.join(shared_directory, STEM + ".db")
    if owner == "eraser":
        assert (
            "FIT FILE: %s IS IN ROLLBACK-JOURNAL MODE AND THE PROCESSES OF OTHER USERS CANNOT BE SEEN FROM THIS "
            "ONE: A CONNECTION LEFT OPEN ON IT, IDLE, COULD NOT BE LOOKED FOR" % (STEM + ".db") in log
        )
        assert "SUCCESSFULLY REMOVED FROM MEMORY" in log
        assert os.listdir(shared_directory) == []
    else:
        # Still the error the removal raises, for callers that catch it.
        assert out.strip().splitlines() == [
            "The study file %s could not be removed: %s belongs to user root, and in the shared directory %s "
            "(sticky bit) only a file's owner, the directory's owner or root may remove it; nothing was "
            "removed; ask user root to erase it" % (path, path, shared_directory),
            "True",
        ]
        assert "SUCCESSFULLY REMOVED" not in log
        assert os.listdir(shared_directory) == [STEM + ".db"]


# --------------------------------------------------------------------------- workers


def test_a_killed_worker_costs_only_its_trial(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv(fitting_doubles.WALK_SECONDS_VARIABLE, "0.05")
    # Every trial goes to a worker: none is scored here, where the file would kill the tests.
    ready_workers(2)
    open(fitting_doubles.KILL_FILE, "w").close()
    factor = SlowDoubleFactor()
    with caplog.at_level(logging.INFO):
        factor.fit(8, 2)
    states = [t.state for t in load().trials]
    assert len(states) == 8
    assert states.count(TrialState.FAIL) == 1 and states.count(TrialState.COMPLETE) == 7
    assert not os.path.exists(fitting_doubles.KILL_FILE)
    assert any(
        r.getMessage().startswith("LOST 1 OF 8 TRIALS: THEIR WORKER PROCESS DIED") and r.levelno == logging.WARNING
        for r in caplog.records
    )
    assert factor._factor_best_params_dict == load().best_trial.params


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie of ours would still answer; the workers are not our children.
    with open("/proc/%d/stat" % pid) as file:
        return file.read().split()[2] == "Z"


# Timed: tests running beside it would slow the workers' exit.
@pytest.mark.serial
def test_workers_of_a_killed_fitting_process_exit_promptly(tmp_path):
    pid_file = str(tmp_path / "worker-pids")
    fitting = start_python(
        "from fitting_doubles import SlowDoubleFactor\nfrom worker_pools import ready_workers\n"
        "ready_workers(3)\nSlowDoubleFactor().fit(40, 3)\n", tmp_path,
        **{fitting_doubles.WALK_SECONDS_VARIABLE: "5", fitting_doubles.PID_FILE_VARIABLE: pid_file},
    )
    try:
        wait_until(lambda: os.path.exists(pid_file) and len(set(open(pid_file).read().split())) == 3)
    finally:
        fitting.kill()
        fitting.communicate(timeout=PROCESS_SECONDS)
    workers = [int(pid) for pid in set(open(pid_file).read().split())]
    killed = time.monotonic()
    wait_until(lambda: all(process_gone(pid) for pid in workers), seconds=10)
    # Mid-trial (a walk takes 5 s) and still gone well before the trial would end.
    assert time.monotonic() - killed < 4


def test_worker_copies_keep_the_factor_subclass():
    ready_workers(2)
    factor = DoubledScoreFactor()
    factor.fit(6, 2)
    assert factor.walks == []  # every trial ran in a worker
    study = load()
    run = getattr(DoubledScoreFactor(), "__run_pairs_trading_serial_cointegration_factor")
    for trial in study.trials:
        assert trial.value == 2.0 * fitting_doubles.score_of(trial.params)
        assert run(None, False, trial.params, False).get_objective_score() == trial.value
    # Ordinary pickling keeps its form: the rebuild function and the values.
    assert factor.__reduce__()[0] is fitting_doubles.rebuild_double


def worker_threads_of_fit(n_trials, n_jobs):
    """The thread counts that the trials of a new fit ran with."""
    first = len(load().trials) if os.path.exists(STEM + ".db") else 0
    ready_workers(n_jobs)
    ThreadCountFactor().fit(n_trials, n_jobs)
    return [t.value for t in load().trials[first:]]


@pytest.fixture(params=CORE_COUNTS, ids=lambda n: "%d-cores" % n)
def cores(request):
    with pinned_to(request.param) as n:
        yield n


# The fitting process caps the setting at its cores, then shares those threads
# among the workers: the threads that the trials of each fit ran with, by the
# cores the fit may use.
@pytest.mark.cores
@pytest.mark.parametrize("setting, fits, by_cores", [
    # A worker kept from a fit of fewer jobs takes the share of the next fit.
    ("4", [(4, 2), (8, 4), (4, 2)], {1: [{1}, {1}, {1}], 2: [{1}, {1}, {1}], 4: [{2}, {1}, {2}], 8: [{2}, {1}, {2}]}),
    # The first worker takes the remainder.
    ("7", [(9, 3)], {1: [{1}], 2: [{1}], 4: [{2, 1}], 8: [{3, 2}]}),
    # More workers than threads: one each.
    ("2", [(6, 3)], {1: [{1}], 2: [{1}], 4: [{1}], 8: [{1}]}),
    # Without the setting the workers share every usable core.
    (None, [(4, 2)], {1: [{1}], 2: [{1}], 4: [{2}], 8: [{4}]}),
], ids=["kept-workers", "remainder", "more-workers-than-threads", "no-setting"])
def test_workers_share_the_fitting_process_threads(monkeypatch, cores, setting, fits, by_cores):
    if setting is None:
        monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    # Every worker runs a trial of each fit (there are more trials than workers).
    got = [set(worker_threads_of_fit(n_trials, n_jobs)) for n_trials, n_jobs in fits]
    assert got == [{float(share) for share in shares} for shares in by_cores[cores]]


def test_factors_fitted_in_a_users_joblib_workers_run_on_one_thread_each(tmp_path):
    # Serially and with workers of their own: the user's pool takes the other cores.
    Parallel(n_jobs=2)(delayed(fitting_doubles.fit_thread_count_factor)(str(tmp_path), 3, n_jobs)
                       for n_jobs in (1, 2))
    assert [t.value for t in load().trials] == [1.0] * 6


def test_the_frame_reaches_each_worker_once_per_fit(monkeypatch):
    ready_workers(3)
    jobs = counting_jobs_sent(monkeypatch)
    DoubleFactor().fit(9, 3)
    # Each to a worker of its own, that the fit left resting.
    assert set(jobs) <= {worker.connection for worker in worker_pool.POOL.workers}
    assert list(jobs.values()) == [1] * 3
    record = trial_dispatch.LAST_FIT
    assert record.trials == 9 and record.lost_trials == 0 and record.n_workers == 3


UNGUARDED_SCRIPT = '''
import optuna
from core_affinity import CORE_COUNTS, pinned_to
from fitting_doubles import DoubleFactor, FakeResults, score_of
from tarnwick._common.private_names import expose_private_methods


class TripledResults(FakeResults):
    def get_objective_score(self, objective=None):
        return 3.0 * super().get_objective_score(objective)


@expose_private_methods
class TripledScoreFactor(DoubleFactor):
    def __get_results_from_positions_matrix(self, params, times, raw, closes, commissions, slippage):
        return TripledResults(params, times, raw, closes)


TripledScoreFactor().fit(4, 2)
study = optuna.load_study(study_name="%s", storage="sqlite:///%s.db")
assert [t.value for t in study.trials] == [3.0 * score_of(t.params) for t in study.trials]
print("ok")
''' % (STUDY, STEM)


def test_a_script_without_a_main_guard_fits_in_parallel_with_its_own_subclass(tmp_path):
    # The workers never import the script, and its class travels by value.
    (tmp_path / "script.py").write_text(UNGUARDED_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]))
    finished = subprocess.run(
        [sys.executable, "script.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=PROCESS_SECONDS
    )
    assert finished.returncode == 0, finished.stderr[-3000:]
    assert finished.stdout.split() == ["ok"]


def test_reading_a_study_file_leaves_no_side_files(tmp_path):
    # In write-ahead-log mode a reader needs side files; SQLite removes them
    # when the last connection closes.
    DoubleFactor().fit(2)
    factor = DoubleFactor()
    factor.get_full_backtest_results()
    assert os.listdir(tmp_path) == [STEM + ".db"]
    assert factor._factor_best_params_dict == load().best_trial.params
