"""What the package imports at start: the factor's module leaves the libraries
of the results tables, the plots, the downloads and the study files to the
step that first needs them, the names the modules bind for their users still
reach them, and a parallel fit's workers import what scoring a trial needs."""

import importlib
import json
import os
import subprocess
import sys

import pytest

from study_processes import PACKAGE_ROOT, PROCESS_SECONDS
from worker_pools import STOP_SECONDS, modules_of, ready_workers

# Imported by the step that needs them: tables and plots (matplotlib's own
# package comes with the results module, which sets its plot style), the benchmark
# download, the Johansen oracle, the classifier, the study files.
LEFT_FOR_LATER = ("statsmodels", "scipy.stats", "sklearn", "matplotlib.pyplot", "seaborn", "empyrical", "yfinance",
                  "curl_cffi", "requests", "bs4", "sqlalchemy")
# Not for scoring a factor's trial: a worker process imports none of them.
NOT_FOR_SCORING = ("statsmodels", "sklearn", "matplotlib.pyplot", "seaborn", "sqlalchemy")

SOLVANE = "tarnwick.factors.technical.solvane"
BRUMMAGE = "tarnwick.utils.results.brummage"
BENCHMARK = "tarnwick.utils.results._benchmark"


def imported_in_fresh_interpreter(code, tmp_path):
    """The modules a fresh interpreter holds after running ``code``."""
    report = "\nimport json, sys\nprint(json.dumps(sorted(sys.modules)))"
    finished = subprocess.run(
        [sys.executable, "-c", code + report], cwd=tmp_path, capture_output=True, text=True,
        timeout=PROCESS_SECONDS, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT, MPLBACKEND="Agg"),
    )
    assert finished.returncode == 0, finished.stderr[-3000:]
    return set(json.loads(finished.stdout.splitlines()[-1]))


def loaded(modules, name):
    return name in modules or any(module.startswith(name + ".") for module in modules)


@pytest.mark.parametrize("module", [SOLVANE, BRUMMAGE, "tarnwick.factors.technical.trade_report"])
def test_importing_a_public_module_leaves_the_heavy_libraries_for_later(tmp_path, module):
    modules = imported_in_fresh_interpreter("import " + module, tmp_path)
    assert [name for name in LEFT_FOR_LATER if loaded(modules, name)] == []


@pytest.mark.parametrize("module, name, target", [
    (SOLVANE, "coint_johansen", "statsmodels.tsa.vector_ar.vecm:coint_johansen"),
    (SOLVANE, "LinearRegression", "sklearn.linear_model:LinearRegression"),
    (SOLVANE, "Parallel", "joblib:Parallel"),
    (SOLVANE, "delayed", "joblib:delayed"),
    (BRUMMAGE, "empyrical", "empyrical"),
    (BRUMMAGE, "yf", "yfinance"),
    (BRUMMAGE, "sns", "seaborn"),
    (BRUMMAGE, "plt", "matplotlib.pyplot"),
    (BRUMMAGE, "tabulate", "tabulate:tabulate"),
    (BRUMMAGE, "bootstrapping_resample", "sklearn.utils:resample"),
    (BENCHMARK, "yf", "yfinance"),
])
def test_the_names_bound_for_users_reach_their_libraries(module, name, target):
    path, _, attribute = target.partition(":")
    expected = importlib.import_module(path)
    if attribute:
        expected = getattr(expected, attribute)
    bound = importlib.import_module(module)
    assert getattr(bound, name) is expected
    namespace = {}
    exec("from %s import %s" % (module, name), namespace)
    assert namespace[name] is expected
    assert name in dir(bound)


def test_a_name_the_module_does_not_bind_is_an_attribute_error_naming_it():
    solvane = importlib.import_module(SOLVANE)
    with pytest.raises(AttributeError, match="module '%s' has no attribute 'coint_johanson'" % SOLVANE):
        solvane.coint_johanson


@pytest.fixture
def no_kept_workers():
    from tarnwick._study import worker_pool

    # Workers kept from another test's fits may have imported other jobs' modules.
    worker_pool.POOL.shutdown(STOP_SECONDS)
    yield worker_pool
    worker_pool.POOL.shutdown(STOP_SECONDS)


def test_the_workers_of_a_parallel_fit_import_only_what_scoring_a_trial_needs(offline_in_tmp_dir, no_kept_workers):
    from tarnwick._study import trial_dispatch
    from tarnwick.factors.technical._fitting import WORKER_IMPORTS
    from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
    from tarnwick.synthetic import make_ohlcv_frame

    factor = Factor("lean", make_ohlcv_frame(n_securities=4, n_bars=260, n_cointegrated_pairs=2, seed=5), 1440, [], True)
    # Started as the fit starts them, and ready: each scores a trial.
    ready_workers(2, WORKER_IMPORTS)
    factor.fit(2, 2)
    assert trial_dispatch.LAST_FIT.trials == 2
    kept = no_kept_workers.POOL.workers
    assert len(kept) == 2
    for worker in kept:
        modules = modules_of(worker)
        assert SOLVANE in modules and "empyrical" in modules
        assert [name for name in NOT_FOR_SCORING if loaded(modules, name)] == []


@pytest.mark.parametrize("imports, expected", [((), False), (("empyrical",), True)])
def test_a_worker_imports_the_modules_it_is_started_with_before_its_job_comes(no_kept_workers, imports, expected):
    worker = no_kept_workers.Worker(1, imports)
    try:
        assert ("empyrical" in modules_of(worker)) is expected
    finally:
        worker.kill()
