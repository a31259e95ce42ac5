"""The classifier object: constructor values, restore_mp_variables and the pickled form."""

import pickle

import pandas as pd
import pytest

from entry_training_sets import make_training_set
from tarnwick.finML import kestrine
from tarnwick.finML.kestrine import CONSTRUCTOR_FIELDS, FITTED_FIELDS, OptimalEntryClassifier


def fields(classifier, names):
    return {name: getattr(classifier, "_" + name) for name in names}


def test_a_classifier_made_without_arguments_holds_the_defaults_and_nothing_else():
    classifier = OptimalEntryClassifier()
    values = fields(classifier, CONSTRUCTOR_FIELDS + FITTED_FIELDS)
    assert values.pop("n_splits") == 10 and values.pop("n_test_splits") == 3
    assert values.pop("embargo_td") is kestrine.DEFAULT_EMBARGO == pd.Timedelta(days=1)
    assert set(values.values()) == {None} and len(values) == 14
    assert OptimalEntryClassifier()._embargo_td is classifier._embargo_td


def test_none_is_never_stored_but_every_other_value_is():
    classifier = OptimalEntryClassifier(n_splits=None, n_test_splits=0, study_name="")
    assert classifier._n_splits is None
    assert classifier._n_test_splits == 0 and classifier._study_name == ""
    classifier.restore_mp_variables(*([None] * 11))
    assert classifier._n_test_splits == 0 and classifier._study_name == ""
    classifier.restore_mp_variables(None, None, 0, *([None] * 8))
    assert classifier._n_splits == 0


@pytest.mark.parametrize("call, message", [
    (lambda: OptimalEntryClassifier(*range(12)), "__init__() takes at most 11 positional arguments (12 given)"),
    (lambda: OptimalEntryClassifier(colour=1), "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: OptimalEntryClassifier(1, study_name=2), "__init__() got multiple values for keyword argument 'study_name'"),
    (lambda: OptimalEntryClassifier().restore_mp_variables(*range(10)),
     "restore_mp_variables() takes exactly 11 positional arguments (10 given)"),
])
def test_wrong_arguments_raise_type_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_fields_are_not_attributes_and_there_is_no_instance_dictionary():
    classifier = OptimalEntryClassifier()
    assert not hasattr(classifier, "__dict__")
    assert not hasattr(classifier, "study_name")


def test_the_pickled_form_carries_the_eleven_values_and_no_fitted_part(rng):
    X, y, bars, entry, exit_, impact = make_training_set(rng, n_trades=20)
    classifier = OptimalEntryClassifier("s", "sqlite:////tmp/x.db", 4, 2, pd.Timedelta(hours=5), X, y, bars, entry,
                                        exit_, impact)
    for name in FITTED_FIELDS:
        setattr(classifier, "_" + name, name)  # as if a model had been loaded
    payload = pickle.dumps(classifier)
    assert b"tarnwick.utils.pickling.rebuilds" in payload
    copy = pickle.loads(payload)
    assert type(copy) is OptimalEntryClassifier
    assert set(fields(copy, FITTED_FIELDS).values()) == {None}
    original, copied = fields(classifier, CONSTRUCTOR_FIELDS), fields(copy, CONSTRUCTOR_FIELDS)
    for name in ("study_name", "storage_name", "n_splits", "n_test_splits", "embargo_td"):
        assert copied[name] == original[name]
    pd.testing.assert_frame_equal(copied["X_train_df"], X)
    for name in ("y_train_series", "complete_datetime_index_series", "train_time_of_entry_series",
                 "train_time_of_exit_series", "impact_series"):
        pd.testing.assert_series_equal(copied[name], original[name])


def test_a_subclass_restore_runs_at_construction():
    class Recording(OptimalEntryClassifier):
        def restore_mp_variables(self, *values):
            self.seen = values

    assert Recording(1).seen[:4] == (1, None, 10, 3)
