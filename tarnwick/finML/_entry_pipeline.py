"""The entry classifier's candidate pipeline: its search space, how each step is
built from a parameter set, the value cleaning, the correlation filter, and
fitting or applying the preprocessing steps.

A trial, the final fit and prediction all go through these functions, so the
three treat a row alike.
"""

from __future__ import annotations

from functools import cache, partial

import numpy as np
import pandas as pd
from sklearn.ensemble import AdaBoostClassifier, BaggingClassifier
from sklearn.feature_selection import SelectPercentile, VarianceThreshold, f_classif, mutual_info_classif
from sklearn.impute import KNNImputer, SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import ComplementNB, GaussianNB
from sklearn.preprocessing import MinMaxScaler

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.whole_changes import entered_whole
from tarnwick._common.threads import in_joblib_worker, thread_count

# Numeric search bounds (low, high), inclusive. Parameter names are the keys that
# study files store: never rename them.
SEARCH_BOUNDS = {
    "select_top_k_features_percentile": (20, 100),
    "AdaBoostClassifier_n_estimators": (1, 10000),
    "AdaBoostClassifier_learning_rate": (1e-05, 100),
    "lr_c": (1e-05, 100),
    "lr_max_iter": (1000, 10000),
    "lr_l1_ratio": (1e-05, 1),
    "cnb_alpha": (1e-05, 100),
    "gnb_var_smoothing": (1e-12, 100),
    "BaggingClassifier_n_estimators": (1, 10000),
    "BaggingClassifier_max_samples": (0.1, 1),
    "BaggingClassifier_max_features": (0.1, 1),
    "KNNImputer_n_neighbors": (1, 5),
}

CLASSIFIER_CHOICES = (
    "AdaBoostClassifierLogisticRegression",
    "AdaBoostClassifierComplementNB",
    "AdaBoostClassifierGaussianNB",
    "BaggingClassifierLogisticRegression",
    "BaggingClassifierComplementNB",
    "BaggingClassifierGaussianNB",
)

# The search space in drawing order: (name, kind, choices or None, log scale).
# Every trial draws all nineteen, whatever steps it builds from them.
SEARCH_SPACE = (
    ("score_func_to_use", "categorical", ("f_classif", "mutual_info_classif"), False),
    ("select_top_k_features_percentile", "int", None, False),
    ("classifier_model_to_use", "categorical", CLASSIFIER_CHOICES, False),
    ("AdaBoostClassifier_n_estimators", "int", None, True),
    ("AdaBoostClassifier_learning_rate", "float", None, True),
    ("lr_penalty", "categorical", ("l2", "l1", "elasticnet"), False),
    ("lr_c", "float", None, True),
    ("lr_class_weight", "categorical", ("None", "balanced"), False),
    ("lr_max_iter", "int", None, False),
    ("lr_l1_ratio", "float", None, True),
    ("cnb_alpha", "float", None, True),
    ("gnb_var_smoothing", "float", None, True),
    ("BaggingClassifier_n_estimators", "int", None, True),
    ("BaggingClassifier_max_samples", "float", None, True),
    ("BaggingClassifier_max_features", "float", None, True),
    ("imputer_to_use", "categorical", ("KNNImputer", "SimpleImputer"), False),
    ("KNNImputer_n_neighbors", "int", None, False),
    ("KNNImputer_weights", "categorical", ("uniform", "distance"), False),
    ("SimpleImputer_weights", "categorical", ("mean", "median", "most_frequent", "constant"), False),
)

VARIANCE_THRESHOLD = 0.05
CORRELATION_THRESHOLD = 0.95
# Beyond this magnitude a feature value is treated as missing.
LARGEST_FEATURE_MAGNITUDE = 1e15


def draw_params(trial) -> dict:
    """The nineteen parameters of one trial, drawn in the fixed order."""
    params = {}
    for name, kind, choices, log in SEARCH_SPACE:
        if kind == "categorical":
            params[name] = trial.suggest_categorical(name, list(choices))
        else:
            low, high = SEARCH_BOUNDS[name]
            suggest = trial.suggest_int if kind == "int" else trial.suggest_float
            params[name] = suggest(name, low, high, log=log) if log else suggest(name, low, high)
    return params


# ---------------------------------------------------------------------------
# Steps built from a parameter set


def _logistic_regression(params) -> LogisticRegression:
    # scikit-learn 1.8 deprecated `penalty`: l1_ratio 0 is the L2 penalty, 1 the
    # L1 penalty, anything between an elastic net (saga only).
    penalty = params["lr_penalty"]
    class_weight = params["lr_class_weight"]
    if penalty == "elasticnet":
        solver, l1_ratio = "saga", params["lr_l1_ratio"]
    else:
        solver, l1_ratio = "liblinear", (1.0 if penalty == "l1" else 0.0)
    return LogisticRegression(
        C=params["lr_c"],
        class_weight=None if class_weight == "None" else class_weight,
        l1_ratio=l1_ratio,
        max_iter=params["lr_max_iter"],
        solver=solver,
    )


def build_classifier(params):
    """The ensemble and its base estimator that `classifier_model_to_use` names."""
    name = params["classifier_model_to_use"]
    if "LogisticRegression" in name:
        base = _logistic_regression(params)
    elif "ComplementNB" in name:
        base = ComplementNB(alpha=params["cnb_alpha"])
    elif "GaussianNB" in name:
        base = GaussianNB(var_smoothing=params["gnb_var_smoothing"])
    else:
        raise Exception("Unknown classifier_model_to_use %r" % (name,))
    if "AdaBoostClassifier" in name:
        return AdaBoostClassifier(
            estimator=base,
            n_estimators=params["AdaBoostClassifier_n_estimators"],
            learning_rate=params["AdaBoostClassifier_learning_rate"],
        )
    if "BaggingClassifier" in name:
        return BaggingClassifier(
            estimator=base,
            n_estimators=params["BaggingClassifier_n_estimators"],
            max_samples=params["BaggingClassifier_max_samples"],
            max_features=params["BaggingClassifier_max_features"],
            bootstrap_features=True,
        )
    raise Exception("Unknown classifier_model_to_use %r" % (name,))


def library_workers() -> int:
    """The joblib workers for a library step of a trial: thread_count(), but one
    inside a user's joblib worker whatever TARNWICK_NUM_THREADS says, where
    joblib would run the step on threads that the GIL serialises (mutual
    information at 126 features: 333 ms on 8 threads, 216 ms on one)."""
    return 1 if in_joblib_worker() else thread_count()


def fit_classifier(classifier_model, X, y, sample_weight):
    """Fit the ensemble. A bagging ensemble builds its estimators on
    library_workers() joblib workers: their seeds are drawn before they are shared
    out, so the fit is the one-worker fit. It keeps predicting on one worker:
    its probabilities are summed per worker, so more would round differently.

    An ensemble of fewer estimators than workers is fitted on one: joblib
    would size its process pool to the estimators and so restart the pool
    that mutual information keeps at library_workers() processes, once per
    fold (a bagging of 3 logistic regressions: 4 s a fold instead of 0.3 s)."""
    workers = library_workers()
    if not isinstance(classifier_model, BaggingClassifier) or classifier_model.n_estimators < workers:
        return classifier_model.fit(X, y, sample_weight=sample_weight)
    classifier_model.set_params(n_jobs=workers)
    try:
        return classifier_model.fit(X, y, sample_weight=sample_weight)
    finally:
        classifier_model.set_params(n_jobs=None)


def build_imputer(params):
    # Columns missing in every row (the Hilbert-transform phases of a short
    # window) stay, so every fold and prediction keeps the training columns.
    kind = params["imputer_to_use"]
    if kind == "KNNImputer":
        return KNNImputer(
            n_neighbors=params["KNNImputer_n_neighbors"],
            weights=params["KNNImputer_weights"],
            keep_empty_features=True,
        )
    if kind == "SimpleImputer":
        return SimpleImputer(strategy=params["SimpleImputer_weights"], keep_empty_features=True)
    raise Exception("Unknown imputer_to_use %r" % (kind,))


def mutual_info_classif_on_usable_cores(X, y):
    """Kept only for model files of earlier releases, whose mutual information
    selectors name this function: they load as long as it lives here. New
    selectors do not use it (see build_selector)."""
    return mutual_info_classif(X, y, n_jobs=library_workers())


def build_selector(params) -> SelectPercentile:
    """The feature selector, to be fitted at once in the same context.

    Mutual information shares its columns out among library_workers() joblib
    workers; its noise is drawn before they are shared out, so the count
    changes no score. The count is bound with functools.partial to scikit-learn's
    public function, so a fitted selector pickles into the model file under
    public names only: no function of this package, whose renaming would make
    every saved model unreadable. Transform never calls the score function."""
    kind = params["score_func_to_use"]
    if kind == "f_classif":
        score_func = f_classif
    elif kind == "mutual_info_classif":
        score_func = partial(mutual_info_classif, n_jobs=library_workers())
    else:
        raise Exception("Unknown score_func_to_use %r" % (kind,))
    return SelectPercentile(score_func=score_func, percentile=params["select_top_k_features_percentile"])


# ---------------------------------------------------------------------------
# Cleaning and the correlation filter


def clean_extreme_values(features_df: pd.DataFrame) -> pd.DataFrame:
    """A new table: values beyond 1e15 in magnitude (infinities included) become
    missing, values within 1e-08 of zero become exactly 0. The input is untouched."""
    values = features_df.to_numpy(dtype=np.float64, copy=True)
    with entered_whole(np.errstate(invalid="ignore")):
        values[np.abs(values) > LARGEST_FEATURE_MAGNITUDE] = np.nan
        values[np.isclose(values, 0.0)] = 0.0
    return pd.DataFrame(values, index=features_df.index, columns=features_df.columns)


def features_without_high_correlation(features_df: pd.DataFrame):
    """(table without the dropped columns, dropped names): a column goes when its
    absolute correlation with any earlier column exceeds 0.95, decided on the
    full matrix in one pass. Infinities and missing cells count as 0."""
    filled = features_df.replace([np.inf, -np.inf], np.nan).fillna(0)
    correlation = filled.corr().abs()
    upper = correlation.where(np.triu(np.ones(correlation.shape), k=1).astype(bool))
    if upper.columns.is_unique:
        # One comparison of the whole matrix (the filter at 126 features: 20 ms
        # a fold with one Series per column, 11 ms so).
        exceeds = (upper.to_numpy() > CORRELATION_THRESHOLD).any(axis=0)
        to_drop = [column for column, drop in zip(upper.columns, exceeds) if drop]
    else:  # a repeated name selects several columns at once: as it always has
        to_drop = [column for column in upper.columns if any(upper[column] > CORRELATION_THRESHOLD)]
    return features_df.drop(to_drop, axis=1), to_drop


# ---------------------------------------------------------------------------
# Preprocessing: fitted on training rows, applied to any other rows


@cache
def _dataframe_support_imported() -> None:
    """scikit-learn reads a DataFrame through narwhals, which imports its
    pandas support (some thirty modules) when it is handed its first frame:
    here, with Ctrl-C held, as every first-use import of the package (see
    ``ctrl_c_held``), before a fit or a prediction hands it one."""
    with ctrl_c_held():
        try:
            import narwhals.stable.v2 as narwhals  # scikit-learn's own dependency
        except ImportError:  # a scikit-learn that reads frames without it
            return
        narwhals.from_native(pd.DataFrame({"feature": [0.0]}), pass_through=True)


class FittedPreprocessing:
    """The fitted steps before the classifier, in pipeline order."""

    __slots__ = ("imputer", "no_variance_cols", "features_to_drop_from_multicollinearity", "scaler",
                 "select_top_k_features")

    def __init__(self, imputer, no_variance_cols, features_to_drop_from_multicollinearity, scaler,
                 select_top_k_features):
        self.imputer = imputer
        self.no_variance_cols = no_variance_cols
        self.features_to_drop_from_multicollinearity = features_to_drop_from_multicollinearity
        self.scaler = scaler
        self.select_top_k_features = select_top_k_features

    def transform(self, features_df: pd.DataFrame):
        """The classifier's input for new rows: cleaned, then only transformed."""
        _dataframe_support_imported()
        cleaned = clean_extreme_values(features_df)
        imputed = pd.DataFrame(self.imputer.transform(cleaned), columns=cleaned.columns)
        kept = imputed.iloc[:, self.no_variance_cols]
        thinned = kept.drop(self.features_to_drop_from_multicollinearity, axis=1)
        return self.select_top_k_features.transform(self.scaler.transform(thinned))


def fit_preprocessing(params, features_df: pd.DataFrame, labels):
    """Fit the steps before the classifier on training rows.

    Returns the fitted steps and the training rows' classifier input.
    """
    _dataframe_support_imported()
    cleaned = clean_extreme_values(features_df)
    imputer = build_imputer(params)
    imputed = pd.DataFrame(imputer.fit_transform(cleaned), columns=cleaned.columns)
    variance_filter = VarianceThreshold(threshold=VARIANCE_THRESHOLD)
    variance_filter.fit_transform(imputed)
    no_variance_cols = variance_filter.get_support(indices=True)
    thinned, features_to_drop = features_without_high_correlation(imputed.iloc[:, no_variance_cols])
    scaler = MinMaxScaler()
    scaled = scaler.fit_transform(thinned)
    selector = build_selector(params)
    selected = selector.fit_transform(scaled, np.asarray(labels, dtype=np.int8).ravel())
    steps = FittedPreprocessing(imputer, no_variance_cols, features_to_drop, scaler, selector)
    return steps, selected
