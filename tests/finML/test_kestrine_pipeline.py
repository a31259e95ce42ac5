"""The candidate pipeline's pieces: value cleaning, the correlation filter and the
steps built from a parameter set."""

import numpy as np
import pandas as pd
import pytest
from joblib import Parallel, delayed
from sklearn.ensemble import AdaBoostClassifier, BaggingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import ComplementNB, GaussianNB

from entry_training_sets import DETERMINISTIC_PARAMS
from fitting_doubles import here_and_on_eight_cores
from tarnwick._common import threads
from tarnwick._common.threads import THREADS_VARIABLE, usable_cores
from tarnwick.finML import _entry_model_file as model_file
from tarnwick.finML import _entry_pipeline
from tarnwick.finML._entry_pipeline import (
    build_classifier,
    build_imputer,
    clean_extreme_values,
    features_without_high_correlation,
    fit_classifier,
    fit_preprocessing,
    library_workers,
)


@pytest.mark.parametrize("value, cleaned", [
    (2e15, np.nan), (-2e15, np.nan), (np.inf, np.nan), (-np.inf, np.nan), (np.nan, np.nan),
    (1e15, 1e15), (-1e15, -1e15), (5e-09, 0.0), (-1e-08, 0.0), (1e-07, 1e-07), (3.5, 3.5),
])
def test_cleaning_makes_huge_values_missing_and_tiny_ones_zero(value, cleaned):
    frame = pd.DataFrame({"a": [value, 1.0], "b": [2.0, value]}, index=[7, 3])
    before = frame.copy()
    result = clean_extreme_values(frame)
    expected = pd.DataFrame({"a": [cleaned, 1.0], "b": [2.0, cleaned]}, index=[7, 3])
    pd.testing.assert_frame_equal(result, expected)
    pd.testing.assert_frame_equal(frame, before)


def correlated_frame(rng, corr_ab, corr_bc=None, n=2000):
    """Columns whose sample correlations are set exactly through orthonormal parts."""
    noise = rng.normal(size=(n, 3))
    basis, _ = np.linalg.qr(noise - noise.mean(axis=0))
    a = basis[:, 0]
    b = corr_ab * a + np.sqrt(1 - corr_ab ** 2) * basis[:, 1]
    columns = {"a": a, "b": b}
    if corr_bc is not None:
        columns["c"] = b * corr_bc + np.sqrt(1 - corr_bc ** 2) * basis[:, 2]
    return pd.DataFrame(columns)


@pytest.mark.parametrize("corr_ab, dropped", [(0.97, ["b"]), (-0.97, ["b"]), (0.9, []), (1.0, ["b"])])
def test_the_later_of_a_correlated_pair_is_dropped(rng, corr_ab, dropped):
    frame = correlated_frame(rng, corr_ab)
    thinned, names = features_without_high_correlation(frame)
    assert names == dropped
    assert list(thinned.columns) == [c for c in frame.columns if c not in dropped]


def test_a_correlation_equal_to_the_threshold_keeps_both_columns(rng, monkeypatch):
    frame = correlated_frame(rng, 0.96)
    exact = frame.corr().abs().loc["a", "b"]
    monkeypatch.setattr(_entry_pipeline, "CORRELATION_THRESHOLD", exact)
    assert features_without_high_correlation(frame)[1] == []
    monkeypatch.setattr(_entry_pipeline, "CORRELATION_THRESHOLD", np.nextafter(exact, 0))
    assert features_without_high_correlation(frame)[1] == ["b"]


def test_the_chain_drops_every_later_column_in_one_pass(rng):
    frame = correlated_frame(rng, 0.97, 0.97)
    assert frame.corr().abs().loc["a", "c"] < 0.95
    _, names = features_without_high_correlation(frame)
    assert names == ["b", "c"]
    # The list follows the column order, whatever order the pairs arise in.
    _, names = features_without_high_correlation(frame[["c", "a", "b"]])
    assert names == ["b"]


def test_constant_infinite_and_missing_cells_follow_the_zero_fill_rule():
    frame = pd.DataFrame({
        "constant": [1.0, 1.0, 1.0, 1.0],
        "x": [1.0, 2.0, 3.0, 4.0],
        "x_with_gaps": [np.inf, 2.0, 3.0, np.nan],  # correlated as [0, 2, 3, 0]
        "copy_of_x": [1.0, 2.0, 3.0, 4.0],
    })
    thinned, names = features_without_high_correlation(frame)
    assert names == ["copy_of_x"]
    pd.testing.assert_frame_equal(thinned, frame.drop(columns=["copy_of_x"]))


@pytest.mark.parametrize("columns", [[], ["only"]])
def test_narrow_tables_drop_nothing(columns):
    frame = pd.DataFrame({c: [1.0, 2.0] for c in columns})
    thinned, names = features_without_high_correlation(frame)
    assert names == [] and list(thinned.columns) == columns and thinned is not frame


@pytest.mark.parametrize("penalty, solver, l1_ratio", [("l2", "liblinear", 0.0), ("l1", "liblinear", 1.0),
                                                       ("elasticnet", "saga", 0.25)])
@pytest.mark.parametrize("ensemble", ["AdaBoostClassifier", "BaggingClassifier"])
@pytest.mark.parametrize("class_weight, expected_weight", [("None", None), ("balanced", "balanced")])
def test_logistic_regression_bases_follow_the_penalty_and_class_weight(penalty, solver, l1_ratio, ensemble,
                                                                        class_weight, expected_weight):
    params = dict(DETERMINISTIC_PARAMS, classifier_model_to_use=ensemble + "LogisticRegression", lr_penalty=penalty,
                  lr_l1_ratio=0.25, lr_class_weight=class_weight, lr_c=0.3, lr_max_iter=1234)
    model = build_classifier(params)
    base = model.estimator
    assert (base.solver, base.l1_ratio, base.class_weight, base.C, base.max_iter) == (
        solver, l1_ratio, expected_weight, 0.3, 1234)


def test_ensembles_take_their_own_parameters():
    params = dict(DETERMINISTIC_PARAMS, classifier_model_to_use="BaggingClassifierGaussianNB",
                  BaggingClassifier_n_estimators=7, BaggingClassifier_max_samples=0.3,
                  BaggingClassifier_max_features=0.6, gnb_var_smoothing=1e-3)
    bagging = build_classifier(params)
    assert isinstance(bagging, BaggingClassifier) and isinstance(bagging.estimator, GaussianNB)
    assert (bagging.n_estimators, bagging.max_samples, bagging.max_features, bagging.bootstrap_features) == (
        7, 0.3, 0.6, True)
    assert bagging.estimator.var_smoothing == 1e-3
    params = dict(params, classifier_model_to_use="AdaBoostClassifierComplementNB", cnb_alpha=0.7,
                  AdaBoostClassifier_n_estimators=9, AdaBoostClassifier_learning_rate=0.2)
    boosting = build_classifier(params)
    assert isinstance(boosting, AdaBoostClassifier) and isinstance(boosting.estimator, ComplementNB)
    assert (boosting.n_estimators, boosting.learning_rate, boosting.estimator.alpha) == (9, 0.2, 0.7)


@pytest.mark.parametrize("imputer", [
    {"imputer_to_use": "KNNImputer", "KNNImputer_n_neighbors": 2, "KNNImputer_weights": "distance"},
    {"imputer_to_use": "SimpleImputer", "SimpleImputer_weights": "median"},
    {"imputer_to_use": "SimpleImputer", "SimpleImputer_weights": "constant"},
])
def test_a_column_missing_in_every_row_keeps_its_place(rng, imputer):
    # The Hilbert-transform phases of a 31-63 bar window are always missing.
    frame = pd.DataFrame(rng.normal(size=(30, 4)), columns=list("abcd"))
    frame["b"] = np.nan
    labels = pd.Series((frame["a"] > 0).astype(int))
    params = dict(DETERMINISTIC_PARAMS, **imputer)
    assert build_imputer(params).fit_transform(frame).shape == (30, 4)
    steps, selected = fit_preprocessing(params, frame, labels)
    assert selected.shape[0] == 30
    assert steps.transform(frame.iloc[:3]).shape == (3, selected.shape[1])


def series_wise_drops(frame):
    """The filter's decision one column Series at a time, as it was first written."""
    filled = frame.replace([np.inf, -np.inf], np.nan).fillna(0)
    correlation = filled.corr().abs()
    upper = correlation.where(np.triu(np.ones(correlation.shape), k=1).astype(bool))
    return [column for column in upper.columns if any(upper[column] > _entry_pipeline.CORRELATION_THRESHOLD)]


def test_the_filter_drops_what_the_series_wise_decision_drops(rng):
    for _ in range(20):
        n_columns = int(rng.integers(2, 30))
        base = rng.normal(size=(60, n_columns))
        # Near copies of earlier columns around the threshold, constants, infinities and gaps.
        for column in rng.choice(n_columns, size=n_columns // 3, replace=False):
            source = int(rng.integers(0, n_columns))
            base[:, column] = base[:, source] * rng.choice([-1, 1]) + rng.normal(scale=rng.uniform(0.05, 0.5), size=60)
        base[:, int(rng.integers(0, n_columns))] = 2.0
        base[rng.random(base.shape) < 0.03] = np.nan
        base[rng.random(base.shape) < 0.01] = np.inf
        frame = pd.DataFrame(base, columns=["f%02d" % k for k in rng.permutation(n_columns)])
        thinned, names = features_without_high_correlation(frame)
        assert names == series_wise_drops(frame)
        assert list(thinned.columns) == [c for c in frame.columns if c not in names]


MUTUAL_INFORMATION = dict(DETERMINISTIC_PARAMS, score_func_to_use="mutual_info_classif",
                          select_top_k_features_percentile=50)


def scored_frame(rng, n_rows=80, n_columns=6):
    frame = pd.DataFrame(rng.normal(size=(n_rows, n_columns)), columns=["f%d" % k for k in range(n_columns)])
    labels = pd.Series((frame["f0"] + 0.5 * rng.normal(size=n_rows) > 0).astype(int))
    return frame, labels


@pytest.mark.parametrize("setting, cores, expected", [
    (None, 1, 1), (None, 8, 8), ("1", 8, 1), ("2", 8, 2), ("2", 1, 1),
])
def test_mutual_information_scores_on_the_process_thread_count(rng, monkeypatch, setting, cores, expected):
    if setting is None:
        monkeypatch.delenv(THREADS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(THREADS_VARIABLE, setting)
    monkeypatch.setattr(threads, "usable_cores", lambda: cores)
    counts = []

    def recording(X, y, n_jobs=None):
        counts.append(n_jobs)
        return np.arange(X.shape[1], dtype=float)

    monkeypatch.setattr(_entry_pipeline, "mutual_info_classif", recording)
    fit_preprocessing(MUTUAL_INFORMATION, *scored_frame(rng))
    assert counts == [expected]


def test_mutual_information_scores_do_not_depend_on_the_thread_count(rng, monkeypatch):
    frame, labels = scored_frame(rng, n_columns=8)
    scores = []
    for setting in ("1", "2"):
        monkeypatch.setenv(THREADS_VARIABLE, setting)
        np.random.seed(3)  # the scores' noise comes from numpy's global generator
        steps, _ = fit_preprocessing(MUTUAL_INFORMATION, frame, labels)
        scores.append(steps.select_top_k_features.scores_)
    np.testing.assert_array_equal(*scores)


def test_a_mutual_information_selector_goes_through_the_model_file(rng, tmp_path):
    frame, labels = scored_frame(rng)
    steps, selected = fit_preprocessing(MUTUAL_INFORMATION, frame, labels)
    path = str(tmp_path / "model.pkl")
    model = {key: getattr(steps, key, None) for key in model_file.MODEL_KEYS}
    # Loading refuses a model file without a fitted classifier.
    model["classifier_model"] = LogisticRegression().fit(selected, labels)
    model_file.write_model_file(path, model)
    selector = model_file.read_model_file(path)["select_top_k_features"]
    np.testing.assert_array_equal(selector.scores_, steps.select_top_k_features.scores_)
    np.testing.assert_array_equal(steps.transform(frame), selected)


@pytest.mark.parametrize("base", ["LogisticRegression", "ComplementNB", "GaussianNB"])
def test_a_bagging_fit_on_more_workers_is_the_one_worker_fit(rng, monkeypatch, base):
    params = dict(DETERMINISTIC_PARAMS, classifier_model_to_use="BaggingClassifier" + base,
                  BaggingClassifier_n_estimators=12, BaggingClassifier_max_samples=0.6,
                  BaggingClassifier_max_features=0.7)
    X = rng.random((60, 5))
    y = (X[:, 0] + 0.3 * rng.normal(size=60) > 0.5).astype(int)
    weights = rng.random(60)
    workers, fit = [], BaggingClassifier.fit

    def recording_fit(self, *args, **kwargs):
        workers.append(self.n_jobs)
        return fit(self, *args, **kwargs)

    monkeypatch.setattr(BaggingClassifier, "fit", recording_fit)
    # Two cores on any machine, so that the second fit has two workers.
    monkeypatch.setattr(threads, "usable_cores", lambda: 2)
    probabilities = []
    for setting in ("1", "2"):
        monkeypatch.setenv(THREADS_VARIABLE, setting)
        np.random.seed(7)  # the ensemble's seeds come from numpy's global generator
        model = build_classifier(params)
        assert fit_classifier(model, X, y, weights) is model
        assert model.n_jobs is None  # it predicts, and goes into the model file, as before
        probabilities.append(model.predict_proba(X))
    assert workers == [1, 2]
    np.testing.assert_array_equal(*probabilities)


@pytest.mark.cores
@pytest.mark.parametrize("prefer", ["processes", "threads"])
def test_inside_a_joblib_worker_a_library_step_runs_on_one(monkeypatch, prefer):
    # There joblib would run it on threads, which the GIL serialises. The
    # second count is the one on eight cores, telling one core from the rule.
    monkeypatch.delenv(THREADS_VARIABLE, raising=False)
    counts = delayed(here_and_on_eight_cores)(library_workers)
    assert Parallel(n_jobs=2, prefer=prefer)(counts for _ in range(2)) == [(1, 1)] * 2
    assert Parallel(n_jobs=1)(counts for _ in range(1)) == [(usable_cores(), 8)]


@pytest.mark.parametrize("n_estimators, workers, expected", [(3, 8, None), (8, 8, 8), (20, 8, 8), (3, 1, 1)])
def test_a_bagging_of_fewer_estimators_than_workers_fits_on_one(rng, monkeypatch, n_estimators, workers, expected):
    # joblib would size its pool to the estimators and restart the pool that
    # mutual information keeps at the library workers, once per fold.
    params = dict(DETERMINISTIC_PARAMS, classifier_model_to_use="BaggingClassifierGaussianNB",
                  BaggingClassifier_n_estimators=n_estimators, BaggingClassifier_max_samples=0.6,
                  BaggingClassifier_max_features=0.7)
    X = rng.random((40, 4))
    y = (X[:, 0] > 0.5).astype(int)
    seen, fit = [], BaggingClassifier.fit

    def recording_fit(self, *args, **kwargs):
        seen.append(self.n_jobs)
        return fit(self, *args, **kwargs)

    monkeypatch.setattr(BaggingClassifier, "fit", recording_fit)
    monkeypatch.setattr(_entry_pipeline, "library_workers", lambda: workers)
    fit_classifier(build_classifier(params), X, y, np.ones(40))
    assert seen == [expected]
