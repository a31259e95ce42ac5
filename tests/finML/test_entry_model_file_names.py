"""The names a model file holds: a pickle names every function and class it
holds by module and name, so a private name of this package in it would make
the file unreadable once that name is renamed or moved."""

import io
import itertools
import pickle

import numpy as np
import pytest

from entry_training_sets import DETERMINISTIC_PARAMS, enter_model_layout, make_training_set
from tarnwick.finML import _entry_model_file as model_file
from tarnwick.finML import _entry_pipeline
from tarnwick.finML._entry_pipeline import CLASSIFIER_CHOICES, build_classifier, fit_classifier, fit_preprocessing
from tarnwick.finML.kestrine import OptimalEntryClassifier

NAME = "F"
OLD_SCORE_FUNCTION = "mutual_info_classif_on_usable_cores"


@pytest.fixture(autouse=True)
def models(tmp_path, monkeypatch):
    return enter_model_layout(tmp_path, monkeypatch)


def fitted_model(rng, **params):
    """The model dictionary that the final fit writes, and its training rows."""
    X, y, *_ = make_training_set(rng, n_trades=80)
    params = dict(DETERMINISTIC_PARAMS, **params)
    steps, selected = fit_preprocessing(params, X, y)
    classifier_model = fit_classifier(build_classifier(params), selected, y.values, np.ones(len(y)))
    parts = {key: getattr(steps, key) for key in model_file.MODEL_KEYS[:-1]}
    return dict(parts, classifier_model=classifier_model), X


def write(model):
    path = model_file.model_file_path(NAME + model_file.STUDY_NAME_SUFFIX)
    model_file.write_model_file(path, model)
    return path


class RecordingUnpickler(pickle.Unpickler):
    def __init__(self, file):
        super().__init__(file)
        self.names = set()

    def find_class(self, module, name):
        self.names.add((module, name))
        return super().find_class(module, name)


def names_in(path):
    with open(path, "rb") as file:
        unpickler = RecordingUnpickler(io.BytesIO(file.read()))
    unpickler.load()
    return unpickler.names


def is_private_name_of_the_package(module, name):
    parts = module.split(".") + name.split(".")
    return parts[0] == "tarnwick" and any(part.startswith("_") for part in parts)


@pytest.mark.parametrize("score_func, classifier", itertools.product(
    ["f_classif", "mutual_info_classif"], CLASSIFIER_CHOICES))
def test_a_model_file_names_no_private_name_of_the_package(rng, score_func, classifier):
    model, _ = fitted_model(rng, score_func_to_use=score_func, classifier_model_to_use=classifier,
                            imputer_to_use="KNNImputer")
    names = names_in(write(model))
    assert ("sklearn.ensemble._weight_boosting", "AdaBoostClassifier") in names or (
        "sklearn.ensemble._bagging", "BaggingClassifier") in names  # the recording sees the file's classes
    assert [name for name in sorted(names) if is_private_name_of_the_package(*name)] == []


@pytest.mark.parametrize("written_by", ["this release", "the previous release"])
def test_a_mutual_information_model_loads_and_predicts(rng, monkeypatch, written_by):
    model, X = fitted_model(rng, score_func_to_use="mutual_info_classif")
    expected = model["classifier_model"].predict(_entry_pipeline.FittedPreprocessing(
        *(model[key] for key in model_file.MODEL_KEYS[:-1])).transform(X))
    if written_by == "this release":
        write(model)
        # Renaming or moving the package's own score function leaves the file readable.
        monkeypatch.delattr(_entry_pipeline, OLD_SCORE_FUNCTION)
    else:  # whose selectors named the package's score function, kept for them
        model["select_top_k_features"].score_func = getattr(_entry_pipeline, OLD_SCORE_FUNCTION)
        write(model)
    classifier = OptimalEntryClassifier()
    assert getattr(classifier, "__check_and_load_optimal_entry_classifier")(NAME) is True
    predicted = [classifier.predict(X.iloc[[row]]) for row in range(len(X))]
    assert set(predicted) == {0, 1}
    np.testing.assert_array_equal(predicted, expected)
