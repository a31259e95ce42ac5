"""The classifier on the factor's path: a fit with finML trains it and writes the
model file, a later factor loads that file and gates its entries with it."""

import os
import re

import numpy as np
import optuna
import pandas as pd
import pytest

from entry_training_sets import DETERMINISTIC_PARAMS, SMALL_SEARCH_BOUNDS, enter_model_layout
from tarnwick.factors.technical._fitting import study_storage_stem
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.finML import _entry_pipeline
from tarnwick.finML.calverett import FeatureEngineer
from tarnwick.finML.kestrine import OptimalEntryClassifier
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage
from trading_params import TRADING_PARAMS, add_best_trial

MODEL_FILE = "PairsTradingSerialCointegrationFactor_OptimalEntryClassifier.pkl"
VERDICT = re.compile(r"^CURRENT TIME: (.*) \| PAIR: (.*) \| PREDICTION: (True|False)$", re.M)


@pytest.fixture(autouse=True)
def models(tmp_path, monkeypatch):
    monkeypatch.setattr(_entry_pipeline, "SEARCH_BOUNDS", SMALL_SEARCH_BOUNDS)
    monkeypatch.setattr(
        brummage, "download_benchmark_close",
        lambda start, end: pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64),
    )
    return enter_model_layout(tmp_path, monkeypatch)


# Folds whose selector keeps no feature score 0, as scikit-learn warns.
@pytest.mark.filterwarnings("ignore:No features were selected:UserWarning")
def test_a_classifier_trained_by_the_factor_gates_a_later_factors_entries(models, capsys):
    frame = make_ohlcv_frame(n_securities=4, n_bars=500, n_cointegrated_pairs=2, seed=5)
    trainer = Factor("e2e", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                     finML_optimal_entry_model=OptimalEntryClassifier())
    assert not trainer._finML_optimal_entry_ready
    add_best_trial(trainer, TRADING_PARAMS)
    # Pipelines without mutual information keep the 120 folds of a trial quick.
    classifier_study = optuna.create_study(
        study_name="PairsTradingSerialCointegrationFactor_OptimalEntryClassifier", direction="maximize",
        storage="sqlite:///" + study_storage_stem(trainer) + "_OptimalEntryClassifier.db")
    for percentile in (60, 100):
        classifier_study.enqueue_trial(dict(DETERMINISTIC_PARAMS, select_top_k_features_percentile=percentile))
    trainer.fit(1, 1, True, 2, 1)
    assert os.listdir(models) == [MODEL_FILE]
    assert len(classifier_study.trials) == 2
    # A 60-bar window leaves the Hilbert-transform phases missing in every trade.
    training_features = trainer._finML_optimal_entry_model._X_train_df
    assert training_features.shape[1] == 126 and training_features.isna().all().any()
    ungated = Factor("e2e", frame, 1440, [], True)
    ungated.get_full_backtest_results()
    capsys.readouterr()

    classifier = OptimalEntryClassifier()
    later = Factor("e2e", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                   finML_optimal_entry_model=classifier)
    assert later._finML_optimal_entry_ready
    later.get_full_backtest_results()
    verdicts = VERDICT.findall(capsys.readouterr().out)
    taken = sum(verdict == "True" for *_, verdict in verdicts)
    assert 0 < taken < len(verdicts)
    # A vetoed entry opens no position, so it closes no trade.
    assert len(later._finml_trades_store_dict) <= taken
    assert len(later._finml_trades_store_dict) < len(ungated._finml_trades_store_dict)

    # Live use reruns the gated backtest and steps on the newest window.
    weights = later.predict(True, False, 1.0, 0)
    assert weights.shape == (4,) and VERDICT.findall(capsys.readouterr().out)
