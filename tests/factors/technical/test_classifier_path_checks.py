"""A fit with the entry classifier refuses what its training would fail on
before the first trial: no study file is written and the factor is unchanged."""

import os

import numpy as np
import pandas as pd
import pytest

from entry_training_sets import enter_model_layout
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.finML.calverett import FeatureEngineer
from tarnwick.finML.kestrine import OptimalEntryClassifier
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage


@pytest.fixture(autouse=True)
def no_benchmark(monkeypatch):
    monkeypatch.setattr(
        brummage, "download_benchmark_close",
        lambda start, end: pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64),
    )


class OwnFeatures(FeatureEngineer):
    """Features that need no basket of other securities."""

    def generate_features_for_pair_spreads(self, *args, **kwargs):
        return {"constant": 1.0}


def three_security_factor(engineer):
    frame = make_ohlcv_frame(n_securities=3, n_bars=300, n_cointegrated_pairs=1, seed=3)
    return Factor("checks", frame, 1440, [], True, finML_calverett=engineer,
                  finML_optimal_entry_model=OptimalEntryClassifier())


@pytest.mark.parametrize(
    "model_directory, n_securities, message",
    [
        (False, 4, r"The model directory \.\./finML/saved_models/ \(.*\) does not exist"),
        (True, 3, "features need at least four securities: the pair and two others for the basket, "
                  "but the window holds 1 other security"),
    ],
    ids=["no-model-directory", "three-securities"],
)
def test_refused_before_the_first_trial(tmp_path, monkeypatch, model_directory, n_securities, message):
    if model_directory:
        enter_model_layout(tmp_path, monkeypatch)
    else:
        monkeypatch.chdir(tmp_path)
    frame = make_ohlcv_frame(n_securities=n_securities, n_bars=300, n_cointegrated_pairs=1, seed=3)
    factor = Factor("checks", frame, 1440, [], True, finML_calverett=FeatureEngineer(),
                    finML_optimal_entry_model=OptimalEntryClassifier())
    with pytest.raises(Exception, match=message):
        factor.fit(2, 1, True)
    assert not [name for name in os.listdir(".") if name.endswith(".db")]
    assert factor._fit_finML is False and factor._factor_best_params_dict is None


@pytest.mark.parametrize(
    "with_engineer, with_classifier, missing",
    [
        (False, True, r"no feature engineer \(finML_calverett is None\),"),
        (True, False, r"no optimal entry classifier \(finML_optimal_entry_model is None\),"),
        (False, False, r"no feature engineer \(finML_calverett is None\) and no optimal entry classifier"),
    ],
    ids=["no-engineer", "no-classifier", "neither"],
)
def test_a_missing_engineer_or_classifier_is_refused_before_the_first_trial(
        tmp_path, monkeypatch, with_engineer, with_classifier, missing):
    enter_model_layout(tmp_path, monkeypatch)
    frame = make_ohlcv_frame(n_securities=4, n_bars=300, n_cointegrated_pairs=1, seed=3)
    factor = Factor("checks", frame, 1440, [], True,
                    finML_calverett=FeatureEngineer() if with_engineer else None,
                    finML_optimal_entry_model=OptimalEntryClassifier() if with_classifier else None)
    with pytest.raises(Exception, match="fit_finML is True but the factor has " + missing):
        factor.fit(2, 1, True)
    assert not [name for name in os.listdir(".") if name.endswith(".db")]
    assert factor._fit_finML is False and factor._factor_best_params_dict is None


def test_without_the_classifier_nothing_is_required(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    factor = three_security_factor(FeatureEngineer())
    factor.fit(1, 1, False)
    assert factor._factor_best_params_dict is not None


def test_a_feature_engineer_with_its_own_features_needs_no_basket(tmp_path, monkeypatch):
    enter_model_layout(tmp_path, monkeypatch)
    factor = three_security_factor(OwnFeatures())
    # Past the checks: the fit runs its trial (the classifier then has too few trades).
    with pytest.raises(Exception) as excinfo:
        factor.fit(1, 1, True)
    assert "four securities" not in str(excinfo.value) and "model directory" not in str(excinfo.value)
    assert factor._factor_best_params_dict is not None
