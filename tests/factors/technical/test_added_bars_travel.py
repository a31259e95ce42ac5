"""The bars update() added travel with the factor: a pickled, copied or
worker-rebuilt factor holds them, and predicts, walks and scores as the
original does."""

import copy
import logging
import pickle

import cloudpickle
import numpy as np
import optuna
import pandas as pd
import pytest

from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.factors.technical.trade_report import closed_trades
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

N_CONSTRUCTED = 300
N_ADDED = 40


@pytest.fixture(scope="module")
def whole_frame():
    return make_ohlcv_frame(n_securities=4, n_bars=N_CONSTRUCTED + N_ADDED + 1, n_cointegrated_pairs=2, seed=5)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


@pytest.fixture
def live(whole_frame, package_logger):
    """A factor built on the first bars, then given the next ones bar by bar
    with a prediction after each, as a live loop does."""
    package_logger.setLevel(logging.ERROR)
    factor = Factor("travel", whole_frame.iloc[:N_CONSTRUCTED], 1440, [], True)
    add_best_trial(factor, TRADING_PARAMS)
    added = zone_less(whole_frame.iloc[N_CONSTRUCTED:N_CONSTRUCTED + N_ADDED])
    for row in range(N_ADDED):
        factor.update(added.iloc[row:row + 1])
        factor.predict(return_arrays=True)
    return factor


def next_bar(whole_frame):
    return zone_less(whole_frame.iloc[N_CONSTRUCTED + N_ADDED:])


BAR_ARRAYS = ("_data_datetime_array", "_data_matrix", "_close_columns_only_data_matrix_array")

TRAVELS = {
    "pickle": lambda factor: pickle.loads(pickle.dumps(factor)),
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@pytest.mark.parametrize("travel", TRAVELS.values(), ids=TRAVELS.keys())
def test_a_copy_holds_the_added_bars_and_predicts_as_the_original(travel, live, whole_frame, caplog):
    copied = travel(live)
    assert copied._datetime_length == live._datetime_length == N_CONSTRUCTED + N_ADDED
    for name in BAR_ARRAYS:
        np.testing.assert_array_equal(getattr(copied, name), getattr(live, name))
    assert copied._raw_positions_matrix_array.shape == live._raw_positions_matrix_array.shape
    np.testing.assert_array_equal(copied.predict(return_arrays=True), live.predict(return_arrays=True))
    pd.testing.assert_frame_equal(closed_trades(copied), closed_trades(live))
    # The next bar follows the added ones: no bar is taken for a hole.
    with caplog.at_level(logging.WARNING, logger=" "):
        for factor in (live, copied):
            factor.update(next_bar(whole_frame))
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    np.testing.assert_array_equal(copied.predict(return_arrays=True), live.predict(return_arrays=True))


def test_a_pickle_without_added_bars_keeps_its_old_form(whole_frame):
    factor = Factor("travel", whole_frame.iloc[:N_CONSTRUCTED], 1440, [], True)
    reduced = factor.__reduce__()
    # A pickle made before added bars travelled: the rebuild function and the fifteen values.
    assert len(reduced) == 2 and len(reduced[1]) == 15
    old_form = pickle.dumps(reduced[0](*reduced[1]))
    assert pickle.loads(old_form)._datetime_length == N_CONSTRUCTED


def test_closed_trades_walk_the_added_bars_too(live, whole_frame):
    built_on_all = Factor("travel", whole_frame.iloc[:N_CONSTRUCTED + N_ADDED], 1440, [], True)
    expected = closed_trades(built_on_all)
    got = closed_trades(live)
    assert len(expected) > 0
    pd.testing.assert_frame_equal(got, expected)


def test_a_worker_scores_the_bars_the_fitting_process_scores(live):
    # What a parallel fit sends each worker process, as it sends it.
    in_worker = pickle.loads(cloudpickle.dumps(_fitting.FactorTrials(live).for_workers()))
    here = _fitting.FactorTrials(live)

    def score(trials):
        trial = optuna.trial.FixedTrial(TRADING_PARAMS)
        trial._trial_id = 1  # the trial number logged
        return trials.run(trial)

    assert score(in_worker) == score(here)
    assert in_worker.factor._datetime_length == live._datetime_length
