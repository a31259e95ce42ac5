"""What a fit with the entry classifier needs, checked before its first trial.

The classifier is trained only after every trial and the run with the best
parameters; a missing model directory or too small a universe for the feature
engineer's basket would otherwise surface only then, after all that work.
"""

from __future__ import annotations

from tarnwick.finML import _entry_model_file, _window_synthesis


def check_classifier_path(factor, fit_finML) -> None:
    """Raise, with the message the later step would give, what the classifier's
    training is certain to fail on. Nothing of the factor changes."""
    if not fit_finML:
        return
    # Imported here: both modules are already loaded when a factor holds their
    # objects, and the classifier's module sets process-wide warning filters.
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
