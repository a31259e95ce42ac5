"""The real feature engineer at the pairs factor's entries, and the training
set the factor hands to the classifier weighted by the real SampleWeights (a
recording classifier stands in for the entry classifier)."""

import numpy as np
import pandas as pd
import pytest

from finml_fakes import SavedClassifier
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.finML._indicator_features import FEATURE_NAMES
from tarnwick.finML.calverett import FeatureEngineer, SampleWeights
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage
from trading_params import TRADING_PARAMS, add_best_trial


@pytest.fixture(autouse=True)
def _offline_in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(brummage, "download_benchmark_close", lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64, name="Close"))


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=5, n_bars=260, n_cointegrated_pairs=2, seed=5)


class RecordingClassifier:
    """Keeps what the factor's fit hands over; no saved model to load."""

    def __init__(self):
        self.fit_kwargs = None

    def fit(self, **kwargs):
        self.fit_kwargs = kwargs


setattr(RecordingClassifier, "__check_and_load_optimal_entry_classifier", lambda self, factor_name: False)


def test_fit_with_finml_trains_on_126_features_per_trade(frame):
    classifier = RecordingClassifier()
    factor = Factor("unit", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                    finML_optimal_entry_model=classifier)
    add_best_trial(factor, TRADING_PARAMS)
    factor.fit(1, 1, True, 5, 1)
    featured = [r for r in factor._finml_trades_store_dict.values() if r["features"] is not None]
    assert featured and all(list(r["features"]) == list(FEATURE_NAMES) for r in featured)

    kwargs = classifier.fit_kwargs
    X = kwargs["X_train_df"]
    assert list(X.columns) == list(FEATURE_NAMES)
    assert len(X) == len(kwargs["y_train_series"]) > 0 and (X.dtypes == np.float64).all()
    assert set(kwargs["y_train_series"]) <= {0, 1}
    # What the classifier does with the training set: weight the trades.
    weights = SampleWeights().fit_transform(
        kwargs["complete_datetime_index_series"].values, kwargs["train_time_of_entry_series"].values,
        kwargs["train_time_of_exit_series"].values, kwargs["impact_series"].values,
    )
    assert weights.shape == (len(X),) and np.all(weights >= 0)
    assert weights.sum() == pytest.approx(len(X))


def test_a_loaded_classifier_sees_the_126_features_of_every_entry(frame, capsys):
    classifier = SavedClassifier()
    factor = Factor("unit", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                    finML_optimal_entry_model=classifier)
    add_best_trial(factor, TRADING_PARAMS)
    factor.get_full_backtest_results()
    assert classifier.rows and all(list(row.columns) == list(FEATURE_NAMES) and len(row) == 1
                                   for row in classifier.rows)
    assert "| PREDICTION: False" in capsys.readouterr().out
