"""What a fit with the entry classifier needs, checked before its first trial.

The classifier is trained only after every trial and the run with the best
parameters; a missing feature engineer or classifier, a missing model
directory or too small a universe for the feature engineer's basket would
otherwise surface only then, after all that work.
"""

from __future__ import annotations

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick.finML import _entry_model_file, _window_synthesis


def check_classifier_path(factor, fit_finML) -> None:
    """Raise, with the message the later step would give, what the classifier's
    training is certain to fail on. Nothing of the factor changes."""
    if not fit_finML:
        return
    check_finML_objects(factor)
    # Imported here: both modules are already loaded when a factor holds their
    # objects, and the classifier's module sets process-wide warning filters.
    with ctrl_c_held():
        from tarnwick.finML.calverett import FeatureEngineer
        from tarnwick.finML.kestrine import OptimalEntryClassifier

    if isinstance(factor._finML_optimal_entry_model, OptimalEntryClassifier):
        _entry_model_file.check_model_directory()
    engineer = factor._finML_calverett
    # A subclass with its own features may need no basket.
    if isinstance(engineer, FeatureEngineer) and (
        type(engineer).generate_features_for_pair_spreads is FeatureEngineer.generate_features_for_pair_spreads
    ):
        names = factor._securities_names_list
        legs = tuple(names[:2])
        _window_synthesis.check_basket_size(
            _window_synthesis.other_securities(legs, factor._data_column_names_array)
        )


NO_FINML_OBJECTS = (
    "fit_finML is True but the factor has no %s, please construct the factor with a FeatureEngineer "
    "(finML_calverett) and an OptimalEntryClassifier (finML_optimal_entry_model) to fit the optimal "
    "entry classifier"
)


def check_finML_objects(factor) -> None:
    """The final run computes entry features with the feature engineer and
    trains the classifier: both must be there."""
    missing = [
        what
        for what, value in (
            ("feature engineer (finML_calverett is None)", factor._finML_calverett),
            ("optimal entry classifier (finML_optimal_entry_model is None)", factor._finML_optimal_entry_model),
        )
        if value is None
    ]
    if missing:
        raise Exception(NO_FINML_OBJECTS % " and no ".join(missing))
