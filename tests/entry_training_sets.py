"""Generated training sets for the entry classifier, shaped as the factor hands them over."""

import numpy as np
import pandas as pd

# Bounds small enough that a trial takes a fraction of a second.
SMALL_SEARCH_BOUNDS = {
    "select_top_k_features_percentile": (50, 100),
    "AdaBoostClassifier_n_estimators": (1, 5),
    "AdaBoostClassifier_learning_rate": (0.1, 1.0),
    "lr_c": (0.1, 10.0),
    "lr_max_iter": (100, 200),
    "lr_l1_ratio": (0.1, 1.0),
    "cnb_alpha": (0.1, 1.0),
    "gnb_var_smoothing": (1e-9, 1e-6),
    "BaggingClassifier_n_estimators": (1, 5),
    "BaggingClassifier_max_samples": (0.5, 1.0),
    "BaggingClassifier_max_features": (0.5, 1.0),
    "KNNImputer_n_neighbors": (1, 3),
}

# A deterministic pipeline (no random draws in any step), for comparing runs.
DETERMINISTIC_PARAMS = {
    "score_func_to_use": "f_classif",
    "select_top_k_features_percentile": 80,
    "classifier_model_to_use": "AdaBoostClassifierGaussianNB",
    "AdaBoostClassifier_n_estimators": 3,
    "AdaBoostClassifier_learning_rate": 0.5,
    "lr_penalty": "l2",
    "lr_c": 1.0,
    "lr_class_weight": "None",
    "lr_max_iter": 100,
    "lr_l1_ratio": 0.5,
    "cnb_alpha": 0.5,
    "gnb_var_smoothing": 1e-9,
    "BaggingClassifier_n_estimators": 2,
    "BaggingClassifier_max_samples": 0.8,
    "BaggingClassifier_max_features": 0.8,
    "imputer_to_use": "SimpleImputer",
    "KNNImputer_n_neighbors": 2,
    "KNNImputer_weights": "uniform",
    "SimpleImputer_weights": "mean",
}


def make_training_set(rng, n_trades=120, n_features=8, n_bars=None, missing_share=0.05):
    """(X, y, complete bar times, entry times, exit times, impact) of daily bars.

    The label is mostly the sign of the first feature, so the classifier can learn it;
    a few cells are missing and the last feature is constant.
    """
    n_bars = n_bars or 2 * n_trades + 20
    bars = pd.date_range("2021-01-01", periods=n_bars, freq="D", unit="ns")
    entry_bars = np.sort(rng.choice(n_bars - 10, size=n_trades, replace=False))
    exit_bars = entry_bars + rng.integers(1, 8, size=n_trades)
    X = pd.DataFrame(rng.normal(size=(n_trades, n_features)),
                     columns=["float64_feature_%02d_spread" % k for k in range(n_features)])
    X.iloc[:, -1] = 1.0
    y = pd.Series((X.iloc[:, 0] + 0.3 * rng.normal(size=n_trades) > 0).astype(np.int64))
    holes = rng.random(X.shape) < missing_share
    holes[:, 0] = False
    X = X.mask(holes)
    returns = rng.normal(scale=0.02, size=n_trades)
    impact = pd.Series(np.abs(returns) / np.abs(returns).sum())
    return (
        X,
        y,
        pd.Series(bars),
        pd.Series(bars[entry_bars]),
        pd.Series(bars[exit_bars]),
        impact,
    )


def enter_model_layout(tmp_path, monkeypatch):
    """Work in tmp/work, with the model directory ../finML/saved_models/ beside it."""
    work = tmp_path / "work"
    work.mkdir()
    models = tmp_path / "finML" / "saved_models"
    models.mkdir(parents=True)
    monkeypatch.chdir(work)
    return models
