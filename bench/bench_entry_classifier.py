"""Time of the entry classifier's trials at the default search bounds: 500 trades
x 126 features, 10 groups and 3 test groups (C(10, 3) = 120 folds per trial),
with 1, 2 and 4 joblib workers, and one fold at the largest ensembles the
bounds allow.

Every configuration runs the same trials: a fit's sampler seeds depend only on
the trial's index and the study's size, so each fresh study draws the same
parameter sets whatever the worker count (checked). Before timing, trials
scored in worker processes are checked equal to the same pipelines scored in
this process.

Run on demand: python bench/bench_entry_classifier.py [--trials N] [--jobs 1 2 4]
Works in a temporary directory (study files and the model directory go there).
"""

import argparse
import logging
import os
import sys
import tempfile
import time

import numpy as np
import optuna
import pandas as pd

# The source tree serves when the package is not installed (after scripts/dev-build.sh).
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from tarnwick.finML._entry_pipeline import SEARCH_BOUNDS, build_classifier, fit_preprocessing  # noqa: E402
from tarnwick.finML.calverett import SampleWeights  # noqa: E402
from tarnwick.finML.kestrine import OptimalEntryClassifier  # noqa: E402

STUDY = "bench_OptimalEntryClassifier"
N_SPLITS, N_TEST_SPLITS = 10, 3
# Deterministic pipelines (no random step), scored in workers and here.
CHECKED_PIPELINES = [
    {
        "score_func_to_use": "f_classif", "select_top_k_features_percentile": p,
        "classifier_model_to_use": "AdaBoostClassifierGaussianNB", "AdaBoostClassifier_n_estimators": n,
        "AdaBoostClassifier_learning_rate": 0.5, "lr_penalty": "l2", "lr_c": 1.0, "lr_class_weight": "None",
        "lr_max_iter": 1000, "lr_l1_ratio": 0.5, "cnb_alpha": 1.0, "gnb_var_smoothing": 1e-9,
        "BaggingClassifier_n_estimators": 1, "BaggingClassifier_max_samples": 0.5,
        "BaggingClassifier_max_features": 0.5, "imputer_to_use": "SimpleImputer", "KNNImputer_n_neighbors": 2,
        "KNNImputer_weights": "uniform", "SimpleImputer_weights": "median",
    }
    for p, n in ((40, 3), (80, 10))
]


def training_set(n_trades=500, n_features=126, seed=7):
    """Trades every other day or so, a label with some signal, missing cells and two
    always-missing columns (the Hilbert phases of a short window)."""
    rng = np.random.default_rng(seed)
    n_bars = 3 * n_trades
    bars = pd.date_range("2018-01-01", periods=n_bars, freq="D", unit="ns")
    entry = np.sort(rng.choice(n_bars - 20, size=n_trades, replace=False))
    exit_ = entry + rng.integers(1, 15, size=n_trades)
    X = pd.DataFrame(rng.normal(size=(n_trades, n_features)),
                     columns=["float64_feature_%03d_spread" % k for k in range(n_features)])
    X = X.mask(rng.random(X.shape) < 0.02)
    X.iloc[:, -2:] = np.nan
    y = pd.Series((X.iloc[:, 0].fillna(0) + rng.normal(size=n_trades) > 0).astype(np.int64))
    returns = rng.normal(scale=0.02, size=n_trades)
    impact = pd.Series(np.abs(returns) / np.abs(returns).sum())
    return X, y, pd.Series(bars), pd.Series(bars[entry]), pd.Series(bars[exit_]), impact


def run_trials(data, storage_name, n_trials, n_jobs, enqueue=None):
    """Trials of a study, by the classifier's own fit (final fit included)."""
    url = "sqlite:///%s_OptimalEntryClassifier.db" % storage_name
    if enqueue is not None:
        optuna.create_study(study_name=STUDY, storage=url, direction="maximize", load_if_exists=True).enqueue_trial(
            enqueue)
    start = time.perf_counter()
    OptimalEntryClassifier().fit(*data, n_splits=N_SPLITS, n_test_splits=N_TEST_SPLITS, factor_name="bench",
                                 storage_name=storage_name, n_trials_to_estimate_params=n_trials, n_jobs=n_jobs)
    elapsed = time.perf_counter() - start
    study = optuna.load_study(study_name=STUDY, storage=url)
    return elapsed, sorted(study.trials, key=lambda t: t.number)


def seconds(trial):
    return round(trial.duration.total_seconds(), 1)


def check_workers_score_as_here(data):
    # One queued trial per fit: two processes may both take the same queued trial.
    scores = {}
    for n_jobs in (1, 2):
        for params in CHECKED_PIPELINES:
            _, trials = run_trials(data, "check_%d" % n_jobs, 1, n_jobs, params)
        scores[n_jobs] = {t.params["AdaBoostClassifier_n_estimators"]: t.value for t in trials}
    assert scores[1] == scores[2], scores
    print("check: worker scores equal in-process scores %s" % scores[1])


def largest_fold_seconds(data, classifier_name):
    """One fold of the heaviest ensemble the bounds allow (the cost grows linearly)."""
    X, y, bars, entry, exit_, impact = data
    params = dict(CHECKED_PIPELINES[0], classifier_model_to_use=classifier_name,
                  AdaBoostClassifier_n_estimators=SEARCH_BOUNDS["AdaBoostClassifier_n_estimators"][1],
                  AdaBoostClassifier_learning_rate=1e-05,  # small: boosting does not stop early
                  BaggingClassifier_n_estimators=SEARCH_BOUNDS["BaggingClassifier_n_estimators"][1],
                  BaggingClassifier_max_samples=1.0, BaggingClassifier_max_features=1.0)
    train = np.arange(int(len(X) * 0.7))
    start = time.perf_counter()
    steps, selected = fit_preprocessing(params, X.iloc[train], y.iloc[train])
    weights = SampleWeights().fit_transform(bars.values, entry.values[train], exit_.values[train],
                                            impact.values[train])
    build_classifier(params).fit(selected, y.values[train], sample_weight=weights)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=4)
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--skip-largest", action="store_true")
    args = parser.parse_args()
    logging.getLogger(" ").setLevel(logging.WARNING)
    data = training_set()
    with tempfile.TemporaryDirectory() as top:
        os.makedirs(os.path.join(top, "finML", "saved_models"))
        os.makedirs(os.path.join(top, "work"))
        os.chdir(os.path.join(top, "work"))
        check_workers_score_as_here(data)

        one_trial, trials = run_trials(data, "one", 1, 1)
        print("one trial (seed 69's draw: %s, %s estimators, %s): %.1f s, with the final fit %.1f s"
              % (trials[0].params["classifier_model_to_use"], trials[0].params["AdaBoostClassifier_n_estimators"],
                 trials[0].params["score_func_to_use"], seconds(trials[0]), one_trial))

        baseline, drawn = None, None
        for n_jobs in args.jobs:
            elapsed, trials = run_trials(data, "jobs%d" % n_jobs, args.trials, n_jobs)
            # Workers finish in any order, so trial numbers differ; the draws do not.
            params = sorted(repr(sorted(t.params.items())) for t in trials)
            drawn = drawn or params
            assert params == drawn, "the worker count changed the parameters drawn"
            baseline = baseline or elapsed
            print("%d trials, n_jobs %d: %.1f s with the final fit (%.1f s a trial), %.2fx the serial rate; "
                  "trials took %s s" % (args.trials, n_jobs, elapsed, elapsed / args.trials, baseline / elapsed,
                                        sorted(seconds(t) for t in trials)))
        print("trials drawn: %s" % ["%s/%s/%s" % (t.params["classifier_model_to_use"],
                                                t.params["AdaBoostClassifier_n_estimators"],
                                                t.params["BaggingClassifier_n_estimators"]) for t in trials])

        if not args.skip_largest:
            for name in ("AdaBoostClassifierGaussianNB", "BaggingClassifierGaussianNB"):
                fold_seconds = largest_fold_seconds(data, name)
                print("one fold of %s with 10,000 estimators: %.1f s, so about %.0f s for 120 folds"
                      % (name, fold_seconds, 120 * fold_seconds))


if __name__ == "__main__":
    main()
