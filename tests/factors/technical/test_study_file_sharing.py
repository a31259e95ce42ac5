"""The factor's study file shared by processes: several fits of one study at
once, reading the best parameters (never writing), read-only directories,
erasing during a fit, lost and orphaned workers, and subclasses in workers.

Every concurrency case runs real processes, each bounded in time.
"""

import logging
import os
import sqlite3
import subprocess
import sys
import time

import optuna
import pytest
from joblib import Parallel, delayed
from optuna.trial import TrialState

import fitting_doubles
from fitting_doubles import DoubleFactor, DoubledScoreFactor, SlowDoubleFactor, ThreadCountFactor
from study_processes import (
    PROCESS_SECONDS, PACKAGE_ROOT, STEM, STUDY, TESTS_DIR,
    finish, load, run_in_read_only_directory, start_python, trials_so_far, wait_until,
)
from tarnwick._study.storage import open_study_storage
from tarnwick._common import threads
from tarnwick._study import workers
from tarnwick.factors.technical import _fitting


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


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda path: open(path, "wb").close(), ValueError, "is not a study file"),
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


def test_a_fit_leaves_the_file_in_write_ahead_log_mode_without_its_side_files(tmp_path):
    # The mode is kept for good: switching it back under another process's
    # connection corrupts the file.
    DoubleFactor().fit(3, 2)
    assert os.listdir(tmp_path) == [STEM + ".db"]
    with sqlite3.connect(STEM + ".db") as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    connection.close()


@pytest.mark.parametrize("journal_mode", ["wal", "delete"])
def test_prediction_from_a_read_only_directory(tmp_path, journal_mode):
    fitted = tmp_path / "deployed"
    fitted.mkdir()
    os.chdir(fitted)
    DoubleFactor().fit(4)
    expected = load().best_trial.params
    # As fits leave it, or as earlier versions of this package did.
    with sqlite3.connect(STEM + ".db") as connection:
        connection.execute("PRAGMA journal_mode=%s" % journal_mode)
    connection.close()
    before = sorted(os.listdir(fitted))
    code = (
        "import os\nfrom fitting_doubles import DoubleFactor\n"
        "try:\n    open('probe', 'w')\nexcept OSError:\n    pass\nelse:\n    raise SystemExit('directory is writable')\n"
        "factor = DoubleFactor()\nfactor.get_full_backtest_results()\nprint(repr(factor._factor_best_params_dict))\n"
    )
    out = run_in_read_only_directory(code, fitted)
    assert eval(out) == expected
    assert sorted(os.listdir(fitted)) == before


# --------------------------------------------------------------------------- erasing during a fit


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_erase_is_refused_while_another_process_fits_the_study(tmp_path, caplog, n_jobs):
    fitting = start_python(
        "from fitting_doubles import SlowDoubleFactor\nSlowDoubleFactor().fit(12, %d)\n" % n_jobs, tmp_path,
        **{fitting_doubles.WALK_SECONDS_VARIABLE: "0.3"},
    )
    try:
        wait_until(lambda: trials_so_far() >= 2)
        with pytest.raises(Exception, match="IS IN USE BY A RUNNING FIT"):
            DoubleFactor().erase_fit_memory()
        assert os.path.exists(STEM + ".db")
    finally:
        finish(fitting)
    assert [t.state for t in load().trials] == [TrialState.COMPLETE] * 12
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


# --------------------------------------------------------------------------- workers


def test_a_killed_worker_costs_only_its_trial(tmp_path, monkeypatch, caplog):
    monkeypatch.setenv(fitting_doubles.WALK_SECONDS_VARIABLE, "0.05")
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


def test_workers_of_a_killed_fitting_process_exit_promptly(tmp_path):
    pid_file = str(tmp_path / "worker-pids")
    fitting = start_python(
        "from fitting_doubles import SlowDoubleFactor\nSlowDoubleFactor().fit(40, 3)\n", tmp_path,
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
    ThreadCountFactor().fit(n_trials, n_jobs)
    return [t.value for t in load().trials[first:]]


@pytest.mark.parametrize("setting, fits", [
    # A worker kept from a fit of fewer jobs takes the share of the next fit.
    ("4", [(4, 2, {2.0}), (8, 4, {1.0}), (4, 2, {2.0})]),
    ("7", [(9, 3, {3.0, 2.0})]),  # the first worker takes the remainder
    ("2", [(6, 3, {1.0})]),  # more workers than threads: one each
])
def test_workers_share_the_fitting_process_threads(monkeypatch, setting, fits):
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    cores = threads.usable_cores()
    for n_trials, n_jobs, shares in fits:
        assert set(worker_threads_of_fit(n_trials, n_jobs)) <= {float(min(share, cores)) for share in shares}


def test_workers_share_every_usable_core_without_the_setting(monkeypatch):
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    cores = threads.usable_cores()
    assert set(worker_threads_of_fit(4, 2)) <= {float(share) for share in threads.thread_shares(cores, 2)}


def test_factors_fitted_in_a_users_joblib_workers_run_on_one_thread_each(tmp_path):
    # Serially and with workers of their own: the user's pool takes the other cores.
    Parallel(n_jobs=2)(delayed(fitting_doubles.fit_thread_count_factor)(str(tmp_path), 3, n_jobs)
                       for n_jobs in (1, 2))
    assert [t.value for t in load().trials] == [1.0] * 6


def test_the_frame_reaches_each_worker_once_per_fit(monkeypatch):
    sent = []
    real_load = workers.Worker.load

    def counting_load(worker, token, payload, threads):
        if worker.job_token != token:
            sent.append(worker.process.pid)
        return real_load(worker, token, payload, threads)

    monkeypatch.setattr(workers.Worker, "load", counting_load)
    DoubleFactor().fit(9, 3)
    assert len(sent) == 3 and len(set(sent)) == 3
    record = workers.LAST_FIT
    assert record.trials == 9 and record.lost_trials == 0 and record.n_workers == 3


UNGUARDED_SCRIPT = '''
import optuna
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
