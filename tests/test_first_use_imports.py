"""A Ctrl-C never cuts in two an import that the package makes on first use,
inside one of its calls: cut there, it left a library half-imported, and
every later fit of the process failed (``module 'sqlalchemy.sql' has no
attribute 'base'``) until the interpreter restarted. Each case runs in a
fresh interpreter, where those imports are still to come."""

import json
import os

import pytest

from study_processes import finish, start_python

# What a user's script or notebook has done before it calls the package:
# imported it, and no study layer yet. The benchmark's download is a stand-in
# (no network); Python's own Ctrl-C handler is installed even where the test
# runs with SIGINT ignored.
PRELUDE = """
import json, logging, signal, sys, threading
import matplotlib
matplotlib.use("Agg")
import yfinance
from fake_yfinance import FakeYahooFinance
yfinance.download = FakeYahooFinance(known=["VT"]).download
from tarnwick._common.ctrl_c_held import ctrl_c_is_held
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
signal.signal(signal.SIGINT, signal.default_int_handler)
logging.getLogger(" ").setLevel(logging.ERROR)
frame = make_ohlcv_frame(n_securities=4, n_bars=400, n_cointegrated_pairs=2, seed=3)
"""

# Every module the main thread imports from here on without Ctrl-C held.
AUDIT = """
unheld = []
def record_unheld(event, args):
    if event == "import" and threading.current_thread() is threading.main_thread() and not ctrl_c_is_held():
        unheld.append(args[0])
sys.addaudithook(record_unheld)
"""
REPORT = "\nprint(json.dumps(unheld))\n"

FACTOR_CALLS = """
factor = Factor("calls", frame.iloc[:-2], 1440, [], True)
factor.fit(n_trials_to_estimate_params=2, n_jobs={jobs})
results = factor.get_full_backtest_results()
results.get_full_results()
results.plot_full_results(plot_alternate_paths=True, plot_extrapolations=True)
factor.predict()
factor.update(frame.iloc[-2:].tz_convert("UTC").tz_localize(None))
factor.predict()
factor.erase_fit_memory()
"""
FIT_ONLY = 'Factor("calls", frame, 1440, [], True).fit(n_trials_to_estimate_params=2)\n'
CALLS_WITHOUT_A_FIT = """
factor = Factor("calls", frame, 1440, [], True)
factor.get_full_backtest_results().get_full_results()
factor.predict()
factor.erase_fit_memory()
"""
NAMES_FOR_USERS = """
from tarnwick.factors.technical import solvane
from tarnwick.utils.results import _benchmark, brummage
for module, names in ((brummage, ("empyrical", "yf", "sns", "plt", "tabulate", "bootstrapping_resample")),
                      (solvane, ("Parallel", "delayed", "coint_johansen", "LinearRegression")),
                      (_benchmark, ("yf",))):
    for name in names:
        getattr(module, name)
"""
CLASSIFIER_SETUP = """
import optuna
from entry_training_sets import DETERMINISTIC_PARAMS, SMALL_SEARCH_BOUNDS
from tarnwick.factors.technical._fitting import study_storage_stem
from tarnwick.finML import _entry_pipeline
from tarnwick.finML.calverett import FeatureEngineer
from tarnwick.finML.kestrine import OptimalEntryClassifier
_entry_pipeline.SEARCH_BOUNDS = SMALL_SEARCH_BOUNDS
frame = make_ohlcv_frame(n_securities=4, n_bars=500, n_cointegrated_pairs=2, seed=5)
"""
# The factor's trial is one whose best parameters close trades; the
# classifier's two trials are quick ones.
CLASSIFIER_TRAINED = CLASSIFIER_SETUP + """
from trading_params import TRADING_PARAMS, add_best_trial
trainer = Factor("entries", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                 finML_optimal_entry_model=OptimalEntryClassifier())
add_best_trial(trainer, TRADING_PARAMS)
study = optuna.create_study(study_name="PairsTradingSerialCointegrationFactor_OptimalEntryClassifier",
                            direction="maximize",
                            storage="sqlite:///" + study_storage_stem(trainer) + "_OptimalEntryClassifier.db")
for percentile in (60, 100):
    study.enqueue_trial(dict(DETERMINISTIC_PARAMS, select_top_k_features_percentile=percentile))
del study
"""
CLASSIFIER_FIT = "trainer.fit(1, 1, True, 2, {jobs})\n"
CLASSIFIER_USED = """
later = Factor("entries", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
               finML_optimal_entry_model=OptimalEntryClassifier())
later.get_full_backtest_results()
later.predict(True, False, 1.0, 0)
"""

# A model file whose classifier's module the classifier's own module does
# not import (every class a fit saves, it imports): its load imports it.
MODEL_FILE_WRITTEN = """
import numpy as np
from sklearn.feature_selection import SelectPercentile, f_classif
from sklearn.impute import SimpleImputer
from sklearn.neural_network import MLPClassifier
from sklearn.preprocessing import MinMaxScaler
from tarnwick.finML._entry_model_file import STUDY_NAME_SUFFIX, model_file_path, write_model_file
X, y = np.arange(8.0).reshape(4, 2), np.array([0, 1, 0, 1])
study_name = Factor("entries", frame, 1440, [], True)._study_name
write_model_file(model_file_path(study_name + STUDY_NAME_SUFFIX), {
    "imputer": SimpleImputer().fit(X), "no_variance_cols": [], "features_to_drop_from_multicollinearity": [],
    "scaler": MinMaxScaler().fit(X), "select_top_k_features": SelectPercentile(f_classif).fit(X, y),
    "classifier_model": MLPClassifier(hidden_layer_sizes=(2,), max_iter=5).fit(X, y)})
"""
# The user's own imports of the classes; the first call constructs a factor,
# which loads the model file.
MODEL_FILE_LOADED_SETUP = """
from tarnwick.finML.calverett import FeatureEngineer
from tarnwick.finML.kestrine import OptimalEntryClassifier
assert "sklearn.neural_network" not in sys.modules
"""
MODEL_FILE_LOADED = """
later = Factor("entries", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
               finML_optimal_entry_model=OptimalEntryClassifier())
assert later._finML_optimal_entry_ready
"""

# A feature engineer and an entry model of the user's own classes: the fit's
# check of them imports the package's own classes first. Stand-ins, they let
# the fit run its trials and stop at the classifier's training.
OWN_FINML_CLASSES = """
class OwnEngineer:
    pass
class OwnModel:
    pass
setattr(OwnModel, "__check_and_load_optimal_entry_classifier", lambda self, factor_name="": False)
"""
OWN_FINML_FIT = """
factor = Factor("own", frame, 1440, [], True, finML_calverett=OwnEngineer(), finML_optimal_entry_model=OwnModel())
try:
    factor.fit(1, 1, True, 1, 1)
except Exception:
    pass
assert "tarnwick.finML.kestrine" in sys.modules
"""

# (what the process does before its calls, without the audit; its calls).
# A case of two entries runs two processes in turn on one folder.
CALLS = {
    "the factor's calls, a serial fit": [("", FACTOR_CALLS.format(jobs=1))],
    "the factor's calls, a 2-job fit": [("", FACTOR_CALLS.format(jobs=2))],
    "results, predict and erase in a process that did not fit": [(FIT_ONLY, None), ("", CALLS_WITHOUT_A_FIT)],
    "the names modules bind for their users": [("", NAMES_FOR_USERS)],
    "the classifier trained by a fit, serial": [(CLASSIFIER_TRAINED, CLASSIFIER_FIT.format(jobs=1))],
    "the classifier trained by a 2-job fit, then used by another process": [
        (CLASSIFIER_TRAINED, CLASSIFIER_FIT.format(jobs=2)), (CLASSIFIER_SETUP, CLASSIFIER_USED)],
    "a fit with a feature engineer and an entry model of the user's own classes": [
        (OWN_FINML_CLASSES, OWN_FINML_FIT)],
    "a model file loaded by a process's first call": [
        (MODEL_FILE_WRITTEN, None), (MODEL_FILE_LOADED_SETUP, MODEL_FILE_LOADED)],
}


@pytest.fixture
def model_layout(tmp_path):
    """The working folder, with the classifier's model folder ../finML/saved_models beside it."""
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "finML" / "saved_models").mkdir(parents=True)
    return work


@pytest.mark.parametrize("processes", CALLS.values(), ids=CALLS.keys())
def test_a_first_call_imports_nothing_with_ctrl_c_free_to_cut_it(model_layout, processes):
    for setup, calls in processes:
        if calls is None:
            finish(start_python(PRELUDE + setup, model_layout))
            continue
        out = finish(start_python(PRELUDE + setup + AUDIT + calls + REPORT, model_layout))
        assert json.loads(out.splitlines()[-1]) == []


# Ctrl-C pressed as the import of the module named first on the command line
# begins.
PRESSED_AS_ITS_IMPORT_BEGINS = """
target = sys.argv[1]
pressed = []
def press_as_it_begins(event, args):
    if event == "import" and args[0] == target and not pressed:
        pressed.append(target)
        signal.raise_signal(signal.SIGINT)
sys.addaudithook(press_as_it_begins)
"""

# A factor pickled by a process of its own, for a process that has not
# imported the package to unpickle.
PICKLED = PRELUDE + """
import pickle
with open("factor.pkl", "wb") as file:
    pickle.dump(Factor("pickled", frame, 1440, [], True), file)
"""
# Nothing imported but the module that holds Ctrl-C.
UNPICKLING_PRELUDE = """
import json, pickle, signal, sys, threading
from tarnwick._common.ctrl_c_held import ctrl_c_is_held
signal.signal(signal.SIGINT, signal.default_int_handler)
with open("factor.pkl", "rb") as file:
    data = file.read()
"""
# What pickle imports before any of the package's code runs: the rebuild
# module, with its packages, which import nothing.
REBUILD_MODULE = ["tarnwick.utils", "tarnwick.utils.pickling", "tarnwick.utils.pickling.rebuilds"]


@pytest.fixture
def pickled_factor(tmp_path):
    """The working folder, with a pickled factor in factor.pkl."""
    finish(start_python(PICKLED, tmp_path))
    return tmp_path


def test_a_first_unpickle_imports_nothing_with_ctrl_c_free_to_cut_it_but_the_rebuild_module(pickled_factor):
    calls = "factor = pickle.loads(data)\nassert factor._securities_names_list\n"
    out = finish(start_python(UNPICKLING_PRELUDE + AUDIT + calls + REPORT, pickled_factor))
    assert sorted(json.loads(out.splitlines()[-1])) == REBUILD_MODULE


# Ctrl-C pressed inside a process's first unpickle; the next unpickle then works.
UNPICKLE_PRESSED_INSIDE_AN_IMPORT = UNPICKLING_PRELUDE + PRESSED_AS_ITS_IMPORT_BEGINS + """
try:
    pickle.loads(data)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
factor = pickle.loads(data)
print(json.dumps({"pressed": bool(pressed), "interrupted": interrupted, "loaded": target in sys.modules,
                  "securities": factor._securities_names_list}))
"""


# Cut there, they left NumPy (module 'numpy' has no attribute 'matrix') and
# pandas (partially initialized module 'pandas') half-imported.
@pytest.mark.parametrize("module", ["numpy.matrixlib", "pandas.util._decorators"])
def test_a_ctrl_c_inside_a_first_unpickles_import_ends_it_and_spares_the_next(pickled_factor, module):
    out = finish(start_python(UNPICKLE_PRESSED_INSIDE_AN_IMPORT, pickled_factor, args=(module,)))
    assert json.loads(out.splitlines()[-1]) == {
        "pressed": True, "interrupted": True, "loaded": True, "securities": ["SEC00", "SEC01", "SEC02", "SEC03"]}


# A process's first fit, two more fits after it in the same process, and
# whether any trial of the study was left RUNNING (with what ``seen`` holds).
FITS_AFTER_IT = """
def later_fits(jobs, **seen):
    factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
    factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
    from study_processes import load
    from tarnwick.factors.technical._fitting import study_storage_stem
    states = [trial.state.name for trial in load(study_storage_stem(factor)).trials]
    print(json.dumps({"interrupted": interrupted, "pressed": bool(pressed), "states": states, **seen}))
"""

# Ctrl-C pressed inside the first fit.
PRESSED_INSIDE_AN_IMPORT = PRELUDE + FITS_AFTER_IT + PRESSED_AS_ITS_IMPORT_BEGINS + """
jobs = int(sys.argv[2])
factor = Factor("pressed", frame, 1440, [], True)
try:
    factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
later_fits(jobs, loaded=target in sys.modules)
"""


def _check_fits_after_it(out):
    outcome = json.loads(out.splitlines()[-1])
    assert outcome["pressed"] and outcome["interrupted"], outcome
    assert "RUNNING" not in outcome["states"] and outcome["states"].count("COMPLETE") >= 4, outcome
    return outcome


# Cut there, the first two left SQLAlchemy half-imported; the others are
# imports of the study layer, optuna's storage and the objectives' library,
# which an interrupted import leaves unbroken: the fit ends with the module
# imported, which it is only when the import ran whole.
@pytest.mark.parametrize("module, jobs", [
    ("sqlalchemy.sql.base", 1),
    ("sqlalchemy.pool", 2),
    ("alembic.script", 1),
    ("optuna.storages._rdb.models", 2),
    ("tarnwick._study.worker_pool", 2),
    ("empyrical.stats", 1),
])
def test_a_ctrl_c_inside_a_first_fits_import_ends_that_fit_and_spares_the_next(tmp_path, module, jobs):
    outcome = _check_fits_after_it(finish(start_python(PRESSED_INSIDE_AN_IMPORT, tmp_path, args=(module, str(jobs)))))
    assert outcome["loaded"], outcome


# Ctrl-C pressed the given seconds after the first fit began, as a user
# presses it: wherever it lands, the fits after it work. One that the fit
# outlasts (on a fast machine) still lands before the process goes on.
PRESSED_AFTER_A_DELAY = PRELUDE + FITS_AFTER_IT + """
delay, jobs = float(sys.argv[1]), int(sys.argv[2])
pressed, sent = [], threading.Event()
def press():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    pressed.append(delay)
    sent.set()
factor = Factor("pressed", frame, 1440, [], True)
interrupted = False
try:
    threading.Timer(delay, press).start()
    factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
    sent.wait()
    for _ in range(6000):  # its handler runs at the main thread's next step
        threading.Event().wait(0.01)
except KeyboardInterrupt:
    interrupted = True
later_fits(jobs)
"""


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("delay", [0.0, 0.04, 0.08, 0.12, 0.17, 0.23, 0.3])
def test_a_ctrl_c_early_in_a_first_fit_spares_the_fits_after_it(tmp_path, delay, jobs):
    _check_fits_after_it(finish(start_python(PRESSED_AFTER_A_DELAY, tmp_path, args=(str(delay), str(jobs)))))
