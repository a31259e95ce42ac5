"""Settings that every fit, backtest and prediction checks before its first
trial or run: a TARNWICK_NUM_THREADS that is no positive integer (or is far
past any machine's cores) is refused with nothing written or loaded, and more
worker processes than usable cores are warned about once while the fit goes
on."""

import logging
import os

import optuna
import pytest

from fitting_doubles import DoubleFactor
from tarnwick._common import threads
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

BAD_SETTINGS = ["abc", "0", "-1", "3.0", "100000000000000000000"]


pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=300, n_cointegrated_pairs=2, seed=5)


def study_files():
    return [name for name in os.listdir(".") if name.endswith(".db")]


@pytest.mark.parametrize("setting", BAD_SETTINGS)
@pytest.mark.parametrize("n_jobs", [1, 2], ids=["serial", "parallel"])
def test_a_fit_refuses_a_bad_thread_setting_before_its_first_trial(frame, monkeypatch, setting, n_jobs):
    factor = Factor("threads", frame, 1440, [], True)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer, got %r" % setting):
        factor.fit(2, n_jobs)
    assert study_files() == [] and factor._factor_best_params_dict is None


@pytest.mark.parametrize("setting", BAD_SETTINGS)
@pytest.mark.parametrize("call", ["get_full_backtest_results", "predict"])
def test_a_backtest_or_prediction_refuses_a_bad_thread_setting_before_loading(frame, monkeypatch, setting, call):
    factor = Factor("threads", frame, 1440, [], True)
    add_best_trial(factor)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer, got %r" % setting):
        getattr(factor, call)()
    assert factor._factor_best_params_dict is None
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "2")
    getattr(factor, call)()
    assert factor._factor_best_params_dict == TRADING_PARAMS


def core_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == " " and r.levelno == logging.WARNING and "WORKER PROCESSES" in r.getMessage()]


@pytest.mark.parametrize(
    "n_jobs, n_trials, cores, expected",
    [
        (3, 4, 2, "N_JOBS 3 STARTS 3 WORKER PROCESSES BUT THIS PROCESS MAY USE 2 CORES"),
        (2, 4, 2, None),
        (4, 2, 2, None),  # no more workers than trials are started
    ],
)
def test_more_workers_than_usable_cores_are_warned_about_once(caplog, monkeypatch, n_jobs, n_trials, cores,
                                                              expected):
    monkeypatch.setattr(threads, "usable_cores", lambda: cores)
    factor = DoubleFactor()
    with caplog.at_level(logging.INFO, logger=" "):
        factor.fit(n_trials, n_jobs)
    warned = core_warnings(caplog)
    if expected is None:
        assert warned == []
    else:
        # Measured slower than serial (8 jobs on 2 cores: 7.2 s against 1.6 s), not merely no faster.
        assert warned == [expected + ": THE WORKERS TAKE TURNS ON THEM AND EACH HOLDS ITS OWN COPY OF THE DATA, "
                          "SO THE FIT CAN RUN SLOWER THAN A SERIAL FIT; USE N_JOBS %d OR FEWER | PAIRS TRADING "
                          "SERIAL COINTEGRATION FACTOR 1440" % cores]
    # The fit went on.
    assert factor._factor_best_params_dict is not None
    study = optuna.load_study(study_name=factor._study_name, storage="sqlite:///" + study_files()[0])
    assert len(study.trials) == n_trials
