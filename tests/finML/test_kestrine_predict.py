"""Loading the model file and predicting an entry."""

import logging
import os
import pickle

import numpy as np
import pytest

from entry_training_sets import DETERMINISTIC_PARAMS, enter_model_layout, make_training_set
from tarnwick.finML._entry_model_file import MODEL_KEYS
from tarnwick.finML._entry_pipeline import FittedPreprocessing, build_classifier, fit_preprocessing
from tarnwick.finML.kestrine import FITTED_FIELDS, OptimalEntryClassifier

NAME = "PairsTradingSerialCointegrationFactor"
FILE = NAME + "_OptimalEntryClassifier.pkl"


@pytest.fixture(autouse=True)
def models(tmp_path, monkeypatch):
    return enter_model_layout(tmp_path, monkeypatch)


@pytest.fixture
def model(rng):
    """A fitted pipeline's model dictionary and its training rows."""
    X, y, *_ = make_training_set(rng, n_trades=80)
    params = dict(DETERMINISTIC_PARAMS, imputer_to_use="KNNImputer")
    steps, selected = fit_preprocessing(params, X, y)
    classifier_model = build_classifier(params).fit(selected, y.values)
    parts = {key: getattr(steps, key) for key in MODEL_KEYS[:-1]}
    return dict(parts, classifier_model=classifier_model), X


def write(models, content):
    with open(models / FILE, "wb") as file:
        pickle.dump(content, file)


def load(classifier, *args, **kwargs):
    return getattr(classifier, "__check_and_load_optimal_entry_classifier")(*args, **kwargs)


def test_loading_fills_the_six_fields_and_reports_true(models, model):
    write(models, model[0])
    classifier = OptimalEntryClassifier()
    assert load(classifier, factor_name=NAME) is True
    assert classifier._study_name == NAME + "_OptimalEntryClassifier"
    assert all(getattr(classifier, "_" + key) is not None for key in FITTED_FIELDS)


@pytest.mark.parametrize("make_directory", [False, True])
def test_without_a_model_file_loading_answers_false_and_keeps_a_loaded_model(models, model, make_directory):
    write(models, model[0])
    classifier = OptimalEntryClassifier()
    load(classifier, NAME)
    loaded = classifier._classifier_model
    if make_directory:
        (models / "other_OptimalEntryClassifier.pkl").mkdir()
    assert load(classifier, "other") is False
    assert classifier._study_name == "other_OptimalEntryClassifier" and classifier._classifier_model is loaded
    assert load(OptimalEntryClassifier()) is False


@pytest.mark.parametrize("content, message", [
    ([1, 2], "holds a list, not an optimal entry classifier"),
    ({"imputer": 1, "no_variance_cols": 2, "features_to_drop_from_multicollinearity": 3},
     "lacks 'scaler', 'select_top_k_features', 'classifier_model'"),
])
def test_a_file_that_is_no_model_changes_nothing(models, model, content, message):
    write(models, model[0])
    classifier = OptimalEntryClassifier()
    load(classifier, NAME)
    before = {key: getattr(classifier, "_" + key) for key in FITTED_FIELDS}
    write(models, content)
    with pytest.raises(Exception, match=message):
        load(classifier, NAME)
    assert {key: getattr(classifier, "_" + key) for key in FITTED_FIELDS} == before
    (models / FILE).write_bytes(b"\x80\x04truncated")
    classifier._study_name = "kept"
    with pytest.raises(pickle.UnpicklingError):
        load(classifier, NAME)
    assert classifier._study_name == "kept"


def unreadable_files(model_bytes):
    return [
        ("empty", b"", "EOFError"),
        ("truncated", model_bytes[: len(model_bytes) // 2], ""),
        ("text", b"not a pickle at all", ""),
    ]


def mistyped_parts():
    return [
        ("imputer", None, "NoneType under 'imputer'"),
        ("no_variance_cols", "0,1", "str under 'no_variance_cols'"),
        ("no_variance_cols", np.array([0.5, 1.5]), "ndarray under 'no_variance_cols'"),
        ("no_variance_cols", np.zeros((2, 2), dtype=int), "ndarray under 'no_variance_cols'"),
        ("features_to_drop_from_multicollinearity", "float64_feature_01_spread", "str under 'features_to"),
        ("scaler", object(), "object under 'scaler'"),
        ("select_top_k_features", 3, "int under 'select_top_k_features'"),
        ("classifier_model", "AdaBoost", "str under 'classifier_model'"),
    ]


@pytest.mark.parametrize("case", range(3), ids=["empty", "truncated", "text"])
def test_an_unreadable_file_is_named_and_changes_nothing(models, model, case):
    write(models, model[0])
    classifier = OptimalEntryClassifier()
    load(classifier, NAME)
    before = {key: getattr(classifier, "_" + key) for key in FITTED_FIELDS}
    _, content, cause = unreadable_files((models / FILE).read_bytes())[case]
    (models / FILE).write_bytes(content)
    with pytest.raises(pickle.UnpicklingError) as excinfo:
        load(classifier, NAME)
    assert "The model file ../finML/saved_models/%s cannot be read" % FILE in str(excinfo.value)
    assert cause in str(excinfo.value)
    assert {key: getattr(classifier, "_" + key) for key in FITTED_FIELDS} == before


@pytest.mark.parametrize("key, value, message", mistyped_parts(),
                         ids=["%s-%d" % (case[0], n) for n, case in enumerate(mistyped_parts())])
def test_a_part_of_the_wrong_kind_is_refused_at_load(models, model, key, value, message):
    write(models, dict(model[0], **{key: value}))
    classifier = OptimalEntryClassifier()
    with pytest.raises(TypeError, match="The model file ../finML/saved_models/%s holds a %s" % (FILE, message)):
        load(classifier, NAME)
    assert all(getattr(classifier, "_" + name) is None for name in FITTED_FIELDS)


@pytest.mark.parametrize("key, value", [
    ("no_variance_cols", [0, 2, 3]),
    ("no_variance_cols", np.array([], dtype=np.int64)),
    ("features_to_drop_from_multicollinearity", []),
    ("features_to_drop_from_multicollinearity", ("float64_feature_01_spread",)),
])
def test_list_likes_of_the_right_kind_load(models, model, key, value):
    write(models, dict(model[0], **{key: value}))
    assert load(OptimalEntryClassifier(), NAME) is True


def test_loading_logs_the_file_and_its_modification_time(models, model, caplog):
    write(models, model[0])
    os.utime(models / FILE, (0, 1_700_000_000))
    caplog.set_level(logging.INFO, logger=" ")
    load(OptimalEntryClassifier(), NAME)
    loaded_lines = [record for record in caplog.records if "LOADED MODEL FILE" in record.getMessage()]
    assert [record.levelno for record in loaded_lines] == [logging.INFO]
    assert loaded_lines[0].getMessage().startswith(
        "LOADED MODEL FILE %s LAST MODIFIED 2023-11-14 22:13:20 UTC" % (models / FILE)
    )
    caplog.clear()
    assert load(OptimalEntryClassifier(), "other") is False
    assert not [record for record in caplog.records if "LOADED MODEL FILE" in record.getMessage()]


def test_a_backtest_loads_and_logs_the_model_file_once(models, model, caplog):
    from fitting_doubles import DoubleFactor
    from trading_params import add_best_trial

    write(models, model[0])
    add_best_trial(DoubleFactor())
    factor = DoubleFactor(finML_optimal_entry_model=OptimalEntryClassifier())
    caplog.set_level(logging.INFO, logger=" ")
    caplog.clear()
    factor.get_full_backtest_results()
    assert len([record for record in caplog.records if "LOADED MODEL FILE" in record.getMessage()]) == 1
    assert factor._finML_optimal_entry_ready is True


@pytest.mark.parametrize("factor_name", ["../escape", "a/b", "..", "nul\x00"])
def test_names_that_would_leave_the_model_directory_are_refused(factor_name):
    classifier = OptimalEntryClassifier("kept")
    with pytest.raises(Exception, match="factor_name cannot be used in a file name"):
        load(classifier, factor_name)
    assert classifier._study_name == "kept"
    with pytest.raises(TypeError):
        load(classifier, 5)


def loaded(models, model):
    write(models, model[0])
    classifier = OptimalEntryClassifier()
    load(classifier, NAME)
    return classifier


def test_predict_cleans_values_as_training_did(models, model):
    # Beyond 1e15 (or infinite) is missing, within 1e-08 of zero is zero, as in training.
    parts, X = model
    steps = FittedPreprocessing(*(parts[key] for key in MODEL_KEYS[:-1]))
    classifier = loaded(models, model)
    row = X.iloc[[5]]
    for column in X.columns[1:4]:
        for value, same_as in [(np.inf, np.nan), (-np.inf, np.nan), (2e15, np.nan), (-2e15, np.nan), (5e-9, 0.0)]:
            changed, reference = row.copy(), row.copy()
            changed[column], reference[column] = value, same_as
            np.testing.assert_array_equal(steps.transform(changed), steps.transform(reference))
            assert classifier.predict(changed) == classifier.predict(reference)


def test_predict_answers_for_the_first_row_and_leaves_the_table(models, model):
    classifier, X = loaded(models, model), model[1]
    labels = [classifier.predict(X.iloc[[i]]) for i in range(len(X))]
    assert set(labels) == {0, 1}
    first_one, first_zero = labels.index(1), labels.index(0)
    pair = X.iloc[[first_one, first_zero]]
    before = pair.copy()
    assert classifier.predict(pair) == 1 and classifier.predict(pair.iloc[::-1]) == 0
    assert pair.equals(before)


def test_predict_needs_a_loaded_model_and_one_positional_table(models, model):
    with pytest.raises(AttributeError, match="No optimal entry classifier is loaded"):
        OptimalEntryClassifier().predict(model[1])
    classifier = loaded(models, model)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        classifier.predict(X=model[1])
    with pytest.raises(TypeError, match="takes exactly one argument"):
        classifier.predict(model[1], 2)
