"""Fitting the entry classifier: its optuna study (serial or parallel trials),
the trial objective over purged combinatorial cross-validation, and the final
fit that writes the model file.

The functions take the classifier as their first argument and are bound into
``OptimalEntryClassifier``; its private steps are called by their literal names
(``getattr(classifier, "__x")``), so a subclass override is honoured.
"""

from __future__ import annotations

import functools
import os

import joblib
import numpy as np
import pandas as pd
from optuna.trial import TrialState
from sklearn.metrics import f1_score
from timeseriescv.cross_validation import CombPurgedKFoldCV

from tarnwick._common.binder import Param, as_int64, signature
from tarnwick._common.file_names import check_name
from tarnwick._common.logs import configure_package_logging, phase_banner
from tarnwick._common.threads import thread_cap
from tarnwick._common.whole_changes import entered_whole
from tarnwick._study import runner, trial_dispatch
from tarnwick._study.sampler import TrialSeededSampler, make_sampler
from tarnwick._study.storage import create_or_load_study, open_study_storage
from tarnwick._study.worker_cores import warn_more_workers_than_cores
from tarnwick.finML import _entry_model_file as model_file
from tarnwick.finML import _entry_pipeline
from tarnwick.finML._entry_pipeline import (
    build_classifier,
    draw_params,
    fit_classifier,
    fit_preprocessing,
)
from tarnwick.finML.calverett import SampleWeights

logger = configure_package_logging()

LOG_TAG = " | OPTIMAL ENTRY CLASSIFIER FINML"
SQLITE_URL_PREFIX = "sqlite:///"
# fit's own default embargo: one object, shared by every call that omits it.
FIT_DEFAULT_EMBARGO = pd.Timedelta("1D")


def database_path_of(storage_name) -> str:
    if not isinstance(storage_name, str) or not storage_name.startswith(SQLITE_URL_PREFIX):
        raise Exception(
            "The classifier's storage_name %r is not an SQLite study file, please fit the classifier "
            "first" % (storage_name,)
        )
    return storage_name[len(SQLITE_URL_PREFIX):]


def check_cross_validation(X_train_df, y_train_series, n_splits, n_test_splits, embargo_td) -> None:
    """Settings the splitter refuses, labels that do not match the trades, and
    too few trades for its groups would fail every trial at its first fold; say
    so before the search starts."""
    CombPurgedKFoldCV(n_splits=n_splits, n_test_splits=n_test_splits, embargo_td=embargo_td)
    n_trades = len(X_train_df)
    if len(y_train_series) != n_trades:
        raise ValueError(
            "X_train_df and y_train_series have different lengths: X_train_df holds %d trades and "
            "y_train_series %d labels, please give one label per trade" % (n_trades, len(y_train_series))
        )
    if n_trades < n_splits:
        raise Exception(
            "The training set holds %d trades, fewer than the %d groups of the cross-validation, "
            "please provide at least n_splits trades" % (n_trades, n_splits)
        )


def open_classifier_study(classifier, storage):
    """A handle that reads the study; it draws no trial (retried while another
    process is creating a new study file's tables)."""
    return create_or_load_study(storage, classifier._study_name, make_sampler(None))


def _open_fit_study(classifier, offset: int = 0):
    # A fresh sampler per trial, seeded 69 + offset + the trial's number.
    return runner.open_fit_study(
        database_path_of(classifier._storage_name), classifier._study_name,
        TrialSeededSampler(offset=offset, per_trial=True),
    )


# ---------------------------------------------------------------------------
# The fit driver


@signature(
    Param("X_train_df"),
    Param("y_train_series"),
    Param("complete_datetime_index_series"),
    Param("train_time_of_entry_series"),
    Param("train_time_of_exit_series"),
    Param("impact_series"),
    Param("n_splits", default=10),
    Param("n_test_splits", default=3),
    Param("embargo_td", default=FIT_DEFAULT_EMBARGO),
    Param("factor_name", default=""),
    Param("storage_name", default=""),
    Param("n_trials_to_estimate_params", as_int64, 1),
    Param("n_jobs", as_int64, 1),
    name="fit",
)
def fit(
    classifier,
    X_train_df,
    y_train_series,
    complete_datetime_index_series,
    train_time_of_entry_series,
    train_time_of_exit_series,
    impact_series,
    n_splits,
    n_test_splits,
    embargo_td,
    factor_name,
    storage_name,
    n_trials_to_estimate_params,
    n_jobs,
):
    """Tune the pipeline in the classifier's optuna study, fit the best one on all
    trades and write it to the model file.

    Args:
        pd.DataFrame X_train_df: one row per trade, the feature names as columns
        pd.Series y_train_series: label of each trade, 1 or 0
        pd.Series complete_datetime_index_series: every bar time of the data
        pd.Series train_time_of_entry_series: entry bar time of each trade, ascending
        pd.Series train_time_of_exit_series: exit bar time of each trade
        pd.Series impact_series: impact of each trade, for the sample weights
        int n_splits: groups of the purged combinatorial cross-validation
        int n_test_splits: test groups per split
        pd.Timedelta embargo_td: embargo after each test group
        str factor_name: prefix of the study name and of the model file's name
        str storage_name: stem of the study file's name
        int n_trials_to_estimate_params: trials that this call adds to the study
        int n_jobs: worker processes, counted as joblib counts them (-1 every core, -2 all but one)

    Returns:
        None
    """
    study_name = factor_name + model_file.STUDY_NAME_SUFFIX
    database_file = storage_name + model_file.STUDY_NAME_SUFFIX + ".db"
    # Names, paths and the model directory are checked before anything changes.
    check_name(factor_name, "factor_name")
    check_name(storage_name, "storage_name", in_url=True)
    model_file.model_file_path(study_name)
    model_file.check_model_directory()
    check_cross_validation(X_train_df, y_train_series, n_splits, n_test_splits, embargo_td)
    # A bad setting fails the library steps of every fold, which would score
    # every trial 0.0 before the final fit fails.
    thread_cap()
    # Absolute, so that worker processes and later directory changes reach one file.
    database_path = os.path.abspath(database_file)

    classifier._study_name = study_name
    classifier._storage_name = SQLITE_URL_PREFIX + database_path
    with _open_fit_study(classifier) as fit_study:
        study = fit_study.study
        classifier._n_splits = n_splits
        classifier._n_test_splits = n_test_splits
        classifier._embargo_td = embargo_td
        classifier._X_train_df = X_train_df
        classifier._y_train_series = y_train_series
        classifier._complete_datetime_index_series = complete_datetime_index_series
        classifier._train_time_of_entry_series = train_time_of_entry_series
        classifier._train_time_of_exit_series = train_time_of_exit_series
        classifier._impact_series = impact_series

        n_trials = n_trials_to_estimate_params
        if (n_jobs > 1 or n_jobs == -1) and not study.get_trials(deepcopy=False):
            # The study is created before any trial, and every trial runs in
            # the workers: no warm-up trial runs here, so none is announced.
            logger.info(phase_banner("BEGINNING IN-SAMPLE FINML OPTIMISATION"))
            n_trials = max(n_trials, 1)
        logger.info(phase_banner("BEGINNING MULTIPROCESSED IN-SAMPLE FINML OPTIMISATION"))
        job = ClassifierTrials(classifier)
        with entered_whole(np.errstate(all="ignore")):
            # joblib's count of n_jobs: -1 every core, -2 all but one, 0 refused.
            n_workers = joblib.effective_n_jobs(n_jobs)
            if n_workers > 1 and n_trials > 0:
                warn_more_workers_than_cores(n_jobs, min(n_workers, n_trials), LOG_TAG)
                lost_trials = trial_dispatch.run_trials_in_workers(
                    fit_study, job, n_trials, min(n_workers, n_trials), TRIAL_ERRORS
                )
            else:
                runner.run_trials_here(fit_study, job, n_trials, TRIAL_ERRORS)
                lost_trials = 0
        logger.info(phase_banner("IN-SAMPLE FINML OPTIMISATION COMPLETE"))
        if lost_trials:
            logger.warning(
                "LOST " + str(lost_trials) + " OF " + str(n_trials)
                + " TRIALS: THEIR WORKER PROCESS DIED, THEY ARE MARKED FAILED" + LOG_TAG
            )

        if not study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,)):
            raise Exception(
                "No trial of the study %s in %s has completed (every trial failed or none ran), "
                "the optimal entry classifier cannot be fitted" % (study_name, database_file)
            )
        logger.info(
            "BEST TRIAL SO FAR: " + str(study.best_trial.number) + " WITH SCORE: "
            + str(round(study.best_value, 3)) + " | Optimal Entry Classifier\n"
        )
    getattr(classifier, "__fit_optimal_params_and_pickle_finML")(
        X_train_df,
        y_train_series,
        complete_datetime_index_series,
        train_time_of_entry_series,
        train_time_of_exit_series,
        impact_series,
    )
    return None


# A trial whose objective raises one of these is failed and the study goes on;
# an interrupt is no trial failure: it stops the study.
TRIAL_ERRORS = (Exception,)


class ClassifierTrials:
    """The classifier's trials for the study runner: drawn by the pipeline's
    search space and scored over a fresh purged split, here on this object."""

    def __init__(self, classifier):
        self.classifier = classifier

    def draw(self, trial) -> dict:
        return draw_params(trial)

    def run(self, trial):
        return run_trial(self.classifier, trial)

    def for_workers(self):
        return ClassifierInWorker(self.classifier)


class ClassifierInWorker:
    """The classifier as a worker rebuilds it: its class and its eleven
    constructor values (the training set among them), with the caller's search
    bounds, so that code in the worker reads the caller's space."""

    def __init__(self, classifier):
        self.classifier_class = type(classifier)
        self.values = classifier.__reduce__()[1]
        self.search_bounds = dict(_entry_pipeline.SEARCH_BOUNDS)
        self.classifier = None

    def run(self, trial):
        if self.classifier is None:
            _entry_pipeline.SEARCH_BOUNDS.clear()
            _entry_pipeline.SEARCH_BOUNDS.update(self.search_bounds)
            self.classifier = self.classifier_class(*self.values)
        return run_trial(self.classifier, trial)


def run_trial(classifier, trial):
    """One trial's score: the objective over a new purged split of the
    classifier's training set."""
    cpcv = CombPurgedKFoldCV(
        n_splits=classifier._n_splits,
        n_test_splits=classifier._n_test_splits,
        embargo_td=classifier._embargo_td,
    )
    cv_indices_generator = cpcv.split(
        X=classifier._X_train_df,
        y=classifier._y_train_series,
        pred_times=classifier._train_time_of_entry_series,
        eval_times=classifier._train_time_of_exit_series,
    )
    partial_single_instance_optimal_entry_classifier_chimera_fit = functools.partial(
        getattr(classifier, "__single_instance_optimal_entry_classifier_chimera_fit"),
        classifier._X_train_df,
        classifier._y_train_series,
        cv_indices_generator,
        classifier._complete_datetime_index_series,
        classifier._train_time_of_entry_series,
        classifier._train_time_of_exit_series,
        classifier._impact_series,
    )
    with entered_whole(np.errstate(all="ignore")):
        return partial_single_instance_optimal_entry_classifier_chimera_fit(trial)


def single_positional(func_name, args, kwargs):
    if kwargs:
        raise TypeError("%s() takes no keyword arguments" % func_name)
    if len(args) != 1:
        raise TypeError("%s() takes exactly one argument (%d given)" % (func_name, len(args)))
    return args[0]


def fit_single_instance(classifier, *args, **kwargs):
    """One trial of the classifier's study in this process, with a fresh purged
    split, its sampler seeded 69 + index + the trial's number."""
    index = single_positional("__fit_single_instance", args, kwargs)
    with _open_fit_study(classifier, index) as fit_study:
        runner.run_trials_here(fit_study, ClassifierTrials(classifier), 1, TRIAL_ERRORS)
    return None


# ---------------------------------------------------------------------------
# The trial objective


@signature(
    Param("X_train_df"),
    Param("y_train_series"),
    Param("cv_indices_generator"),
    Param("complete_datetime_index_series"),
    Param("train_time_of_entry_series"),
    Param("train_time_of_exit_series"),
    Param("impact_series"),
    Param("trial"),
    name="__single_instance_optimal_entry_classifier_chimera_fit",
)
def single_instance_chimera_fit(
    classifier,
    X_train_df,
    y_train_series,
    cv_indices_generator,
    complete_datetime_index_series,
    train_time_of_entry_series,
    train_time_of_exit_series,
    impact_series,
    trial,
):
    """Mean F1 score of one drawn pipeline over the purged folds."""
    trial_number = str(trial.number)
    logger.info("RUNNING TRIAL NUM " + trial_number + " TO OPTIMISE PARAMETERS IN-SAMPLE" + LOG_TAG)
    params = draw_params(trial)
    sample_weights_model = SampleWeights()
    all_bar_times = complete_datetime_index_series.values

    cv_scores = []
    for train_indices, validation_indices in cv_indices_generator:
        X_train = X_train_df.iloc[train_indices, :]
        y_train = y_train_series.iloc[train_indices]
        if X_train.shape[0] == 0 or X_train.shape[1] == 0 or y_train.shape[0] == 0:
            continue
        try:
            cv_score = _fold_score(
                params, sample_weights_model, X_train, y_train,
                X_train_df.iloc[validation_indices, :], y_train_series.iloc[validation_indices],
                all_bar_times,
                train_time_of_entry_series.iloc[train_indices].values,
                train_time_of_exit_series.iloc[train_indices].values,
                impact_series.iloc[train_indices].values,
            )
        except Exception:
            # Small or degenerate folds make the libraries raise; such a fold counts 0.
            cv_score = 0
        cv_scores.append(cv_score)

    train_objective_score = np.nanmean(cv_scores) if cv_scores else np.nan
    logger.info(
        "FINISHED TRIAL NUM " + trial_number + " WITH OBJECTIVE SCORE: "
        + str(round(train_objective_score, 3)) + LOG_TAG + "\n"
    )
    return train_objective_score


def _fold_score(params, sample_weights_model, X_train, y_train, X_val, y_val,
                all_bar_times, time_of_entry_train, time_of_exit_train, impact_train):
    steps, X_train_final = fit_preprocessing(params, X_train, y_train)
    sample_weights_train = sample_weights_model.fit_transform(
        all_bar_times, time_of_entry_train, time_of_exit_train, impact_train
    )
    if X_train_final.shape[0] <= 0 or X_train_final.shape[1] <= 0:
        return 0
    classifier_model = build_classifier(params)
    fit_classifier(classifier_model, X_train_final, np.ravel(y_train.values), sample_weights_train)
    predicted = classifier_model.predict(steps.transform(X_val))
    return f1_score(np.ravel(y_val.values), predicted)


# ---------------------------------------------------------------------------
# The final fit


def _completed_trials_best_first(study):
    """Completed trials by score, best first; the lower number first on ties, so
    the first is optuna's best trial."""
    completed = study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,))
    return sorted(completed, key=lambda trial: (-trial.value, trial.number))


def fit_optimal_params_and_pickle_finML(
    classifier,
    X_train_df,
    y_train_series,
    complete_datetime_index_series,
    train_time_of_entry_series,
    train_time_of_exit_series,
    impact_series,
):
    """Fit the best trial's pipeline on every training row and write the model file.

    The caller's frame is not modified: the cleaning works on a copy.
    """
    logger.info(phase_banner("BEGINNING FITTING TO TRAINING SET FINML"))
    with open_study_storage(database_path_of(classifier._storage_name)) as storage:
        study = open_classifier_study(classifier, storage)
        candidates = _completed_trials_best_first(study)
    sample_weights_train = SampleWeights().fit_transform(
        complete_datetime_index_series.values,
        train_time_of_entry_series.values,
        train_time_of_exit_series.values,
        impact_series.values,
    )
    labels = np.ravel(y_train_series.values)
    failures = []
    for trial in candidates:
        try:
            classifier_model = build_classifier(trial.params)
            steps, X_train_final = fit_preprocessing(trial.params, X_train_df, y_train_series)
            fit_classifier(classifier_model, X_train_final, labels, sample_weights_train)
            break
        except Exception as error:  # noqa: BLE001  (a fold-level failure of one parameter set)
            # Boosting can fail on the whole training set where it passed on the
            # folds ("worse than random"); the next best trial is the sound model.
            failures.append("trial %d: %s" % (trial.number, error))
            logger.warning(
                "THE PARAMETERS OF TRIAL " + str(trial.number) + " COULD NOT BE FITTED TO THE TRAINING SET ("
                + str(error) + "), TRYING THE NEXT BEST TRIAL" + LOG_TAG
            )
    else:
        raise Exception(
            "No completed trial's parameters could be fitted to the training set, the optimal entry "
            "classifier was not saved: " + "; ".join(failures)
        )
    pickled_optimal_entry_model = {
        "imputer": steps.imputer,
        "no_variance_cols": steps.no_variance_cols,
        "features_to_drop_from_multicollinearity": steps.features_to_drop_from_multicollinearity,
        "scaler": steps.scaler,
        "select_top_k_features": steps.select_top_k_features,
        "classifier_model": classifier_model,
    }
    model_file.write_model_file(model_file.model_file_path(classifier._study_name), pickled_optimal_entry_model)
    train_objective_score = classifier_model.score(X_train_final, labels)
    logger.info(
        "FINISHED FITTING FINML TO TRAINING SET WITH OBJECTIVE SCORE: "
        + str(round(train_objective_score, 3)) + LOG_TAG + "\n"
    )
    return None
