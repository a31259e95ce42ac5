"""Every call of the package into SQLAlchemy, optuna's storages and sqlite3
is made inside a step of the study layer (``one_step``, or a block that holds
Ctrl-C), in the main thread and the heartbeat's alike: a Ctrl-C never lands
inside them, and a step that waits for a lock gives up once told to. Each
case runs in a fresh interpreter, so that a process's first calls (the ORM's
set-up, a new study file) are among those recorded.

This also guards the hand-kept list of optuna's private storage methods in
``study_steps``: a release of optuna that reaches its storage by another
path makes calls outside a step, named here by the file and line that made
them. A parallel fit's workers touch no study file: they open no SQLite
connection at all."""

import json

import pytest

from study_processes import finish, start_python
from test_first_use_imports import PRELUDE

# Workers started with this variable set record each SQLite connection they
# open in the file it names (the fitting process sets it once it has started).
WORKER_CONNECTIONS_VARIABLE = "TARNWICK_TEST_WORKER_CONNECTIONS"
WORKER_SITECUSTOMIZE = """
import os, sys
_record = os.environ.get(%r)
if _record:
    def _opened(event, args):
        if event == "sqlite3.connect":
            with open(_record, "a") as file:
                file.write("%%d %%r\\n" %% (os.getpid(), args))
    sys.addaudithook(_opened)
""" % WORKER_CONNECTIONS_VARIABLE

RECORDED = PRELUDE + """
import os
from library_calls_outside_steps import CallsOutsideSteps
from tarnwick._study import heartbeat

# Beats every few milliseconds: the heartbeat's thread opens, uses and closes
# its connections within the shortest fit.
_made = heartbeat.TrialHeartbeat.__init__
def _beating_often(self, *args, **kwargs):
    _made(self, *args, **kwargs)
    self._interval = 0.005
heartbeat.TrialHeartbeat.__init__ = _beating_often
os.environ[%r] = os.path.abspath("worker-connections")

recorder = CallsOutsideSteps()
def during(name, call):
    recorder.during = name
    call()
""" % WORKER_CONNECTIONS_VARIABLE

REPORT = """
recorder.stop()
worker_connections = open("worker-connections").read() if os.path.exists("worker-connections") else ""
print(json.dumps({"outside": recorder.found, "threads": sorted(recorder.threads),
                  "worker connections": worker_connections}))
"""

FACTOR_CALLS = """
factor = Factor("calls", frame.iloc[:-2], 1440, [], True)
recorder.start()
during("a first fit", lambda: factor.fit(n_trials_to_estimate_params=2, n_jobs={jobs}))
during("a later fit", lambda: factor.fit(n_trials_to_estimate_params=4, n_jobs={jobs}))
during("predict()", factor.predict)
during("get_full_backtest_results()", factor.get_full_backtest_results)
during("update()", lambda: factor.update(frame.iloc[-2:].tz_convert("UTC").tz_localize(None)))
during("predict() after update()", factor.predict)
during("erase_fit_memory()", factor.erase_fit_memory)
"""

# The factor's best trial is one whose parameters close trades (written
# before the recording); the classifier's trials are quick ones: small
# search bounds, four folds. Its study file and the factor's are new.
FINML_FIT = """
from entry_training_sets import SMALL_SEARCH_BOUNDS
from finml_fakes import FakeFeatureEngineer
from trading_params import TRADING_PARAMS, add_best_trial
from tarnwick.finML import _entry_pipeline
from tarnwick.finML.kestrine import OptimalEntryClassifier
_entry_pipeline.SEARCH_BOUNDS = SMALL_SEARCH_BOUNDS

class QuickClassifier(OptimalEntryClassifier):
    __slots__ = ()

    def fit(self, **arguments):
        return super().fit(**dict(arguments, n_splits=4, n_test_splits=1))

frame = make_ohlcv_frame(n_securities=4, n_bars=500, n_cointegrated_pairs=2, seed=5)
trainer = Factor("entries", frame, 1440, [], True, finML_calverett=FakeFeatureEngineer(),
                 finML_optimal_entry_model=QuickClassifier())
add_best_trial(trainer, TRADING_PARAMS)
recorder.start()
during("a fit with fit_finML=True", lambda: trainer.fit(1, 1, True, 2, 1))
during("a later fit with fit_finML=True", lambda: trainer.fit(1, 1, True, 1, 1))
during("erase_fit_memory()", trainer.erase_fit_memory)
"""

CASES = {
    "serial fits": FACTOR_CALLS.format(jobs=1),
    "2-job fits": FACTOR_CALLS.format(jobs=2),
    "fits with finML": FINML_FIT,
}


@pytest.fixture
def worker_site(tmp_path):
    """A folder whose sitecustomize records the SQLite connections that the
    workers open."""
    folder = tmp_path / "site"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(WORKER_SITECUSTOMIZE)
    return str(folder)


@pytest.mark.parametrize("calls", CASES.values(), ids=CASES.keys())
def test_every_call_into_the_storage_libraries_is_made_inside_a_step(tmp_path, worker_site, calls):
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "finML" / "saved_models").mkdir(parents=True)
    out = finish(start_python(RECORDED + calls + REPORT, work, paths=(worker_site,)))
    recorded = json.loads(out.splitlines()[-1])
    outside = "\n".join("%d x %s" % (count, entry) for entry, count in recorded["outside"].items())
    assert not outside, "calls into the libraries outside a step:\n" + outside
    # The heartbeat's thread called them too, and was recorded.
    assert "study-heartbeat" in recorded["threads"], recorded["threads"]
    assert recorded["worker connections"] == ""
