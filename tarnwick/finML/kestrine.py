"""The optimal-entry classifier: meta-labelling of the pairs factor's entries.

The class body binds the fit driver, trial objective and final fit from
``_entry_fitting``; the object itself, its pickled form, loading the model
file and prediction live here. Methods written ``__name`` are reachable under
that literal name: the factor, worker processes and the study call them so.

``SEARCH_BOUNDS`` maps each numeric search parameter to its (low, high) bounds;
narrowing them (``SEARCH_BOUNDS.update(...)``) before a fit speeds up its
trials, in worker processes too: for instance AdaBoost and Bagging with at
most a few hundred estimators instead of 10,000.
"""

import os  # noqa: F401  (the module binds these names for its users)
import logging  # noqa: F401
import pickle  # noqa: F401
import warnings
from functools import partial  # noqa: F401

import numpy as np  # noqa: F401
import optuna
import pandas as pd
from sklearn.exceptions import ConvergenceWarning

from tarnwick._common.binder import Param, signature
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.private_names import expose_private_methods
from tarnwick.finML import _entry_fitting
from tarnwick.finML import _entry_model_file as model_file
from tarnwick.finML._entry_pipeline import SEARCH_BOUNDS, FittedPreprocessing  # noqa: F401
from tarnwick.finML.calverett import SampleWeights  # noqa: F401

logger = configure_package_logging()
optuna.logging.set_verbosity(optuna.logging.WARNING)
# Process-wide, as users of the classifier expect: scikit-learn's convergence and
# deprecation chatter would drown the trial log.
warnings.simplefilter("ignore", UserWarning)
warnings.simplefilter("ignore", FutureWarning)
warnings.simplefilter("ignore", ConvergenceWarning)

# The constructor's default embargo: one object, shared by every classifier
# constructed without one (fit has its own).
DEFAULT_EMBARGO = pd.Timedelta("1D")

CONSTRUCTOR_FIELDS = (
    "study_name",
    "storage_name",
    "n_splits",
    "n_test_splits",
    "embargo_td",
    "X_train_df",
    "y_train_series",
    "complete_datetime_index_series",
    "train_time_of_entry_series",
    "train_time_of_exit_series",
    "impact_series",
)
FITTED_FIELDS = model_file.MODEL_KEYS
FIELDS = CONSTRUCTOR_FIELDS + FITTED_FIELDS


def _constructor_params(required: bool):
    defaults = dict.fromkeys(CONSTRUCTOR_FIELDS)
    defaults.update(n_splits=10, n_test_splits=3, embargo_td=DEFAULT_EMBARGO)
    if required:
        return tuple(Param(name) for name in CONSTRUCTOR_FIELDS)
    return tuple(Param(name, default=defaults[name]) for name in CONSTRUCTOR_FIELDS)


@expose_private_methods
class OptimalEntryClassifier:
    """Learns from the factor's recorded trades which entries to take.

    Args:
        str study_name: the classifier's study name (set by fit and by loading)
        str storage_name: the study's storage (set by fit)
        int n_splits: groups of the purged combinatorial cross-validation
        int n_test_splits: test groups per split
        pd.Timedelta embargo_td: embargo after each test group
        pd.DataFrame X_train_df: training features, one row per trade
        pd.Series y_train_series: trade labels, 1 or 0
        pd.Series complete_datetime_index_series: every bar time of the data
        pd.Series train_time_of_entry_series: entry time of each trade
        pd.Series train_time_of_exit_series: exit time of each trade
        pd.Series impact_series: impact of each trade
    """

    # Every field is private: the class's own methods read and write them.
    __slots__ = tuple("_" + name for name in FIELDS)

    def __new__(cls, *args, **kwargs):
        classifier = super().__new__(cls)
        for name in FIELDS:
            setattr(classifier, "_" + name, None)
        return classifier

    @signature(*_constructor_params(required=False), name="__init__")
    def __init__(self, *values):
        self.restore_mp_variables(*values)

    @signature(*_constructor_params(required=True), name="restore_mp_variables")
    def restore_mp_variables(self, *values):
        """Store each of the eleven constructor values that is not None."""
        for name, value in zip(CONSTRUCTOR_FIELDS, values):
            if value is not None:
                setattr(self, "_" + name, value)
        return None

    def __reduce__(self):
        with ctrl_c_held():
            from tarnwick.utils.pickling.rebuilds import rebuild_optimal_entry_classifier

        # The fitted parts never travel: a copy loads the model file itself.
        return (
            rebuild_optimal_entry_classifier,
            tuple(getattr(self, "_" + name) for name in CONSTRUCTOR_FIELDS),
        )

    # -- study, trials and final fit (_entry_fitting.py) --
    fit = _entry_fitting.fit
    __fit_single_instance = _entry_fitting.fit_single_instance
    __single_instance_optimal_entry_classifier_chimera_fit = _entry_fitting.single_instance_chimera_fit
    __fit_optimal_params_and_pickle_finML = _entry_fitting.fit_optimal_params_and_pickle_finML

    @signature(Param("factor_name", default=""), name="__check_and_load_optimal_entry_classifier")
    def __check_and_load_optimal_entry_classifier(self, factor_name):
        """Load the factor's saved classifier, when there is one.

        Returns:
            bool: True when the model file was found and loaded
        """
        study_name = factor_name + model_file.STUDY_NAME_SUFFIX
        path = model_file.model_file_path(study_name)
        if not os.path.isfile(path):
            self._study_name = study_name
            return False
        modified = model_file.modification_time(path)
        # Checked whole before any field changes: a failed load changes nothing.
        model = model_file.read_model_file(path)
        self._study_name = study_name
        for key in FITTED_FIELDS:
            setattr(self, "_" + key, model[key])
        # The file's name holds neither universe nor resolution: say which one was taken.
        logger.info(
            "LOADED MODEL FILE " + os.path.abspath(path) + " LAST MODIFIED " + modified
            + _entry_fitting.LOG_TAG
        )
        return True

    def predict(self, *args, **kwargs):
        """The loaded classifier's label for the first row of X.

        Args:
            pd.DataFrame X: candidate entries, the training feature names as columns in training order

        Returns:
            the predicted label of the first row (1 take the entry, 0 veto it)
        """
        X = _entry_fitting.single_positional("predict", args, kwargs)
        if self._classifier_model is None:
            raise AttributeError(
                "No optimal entry classifier is loaded, please fit one and load it with "
                "__check_and_load_optimal_entry_classifier first"
            )
        steps = FittedPreprocessing(
            self._imputer,
            self._no_variance_cols,
            self._features_to_drop_from_multicollinearity,
            self._scaler,
            self._select_top_k_features,
        )
        prediction = self._classifier_model.predict(steps.transform(X))
        return prediction[0]
