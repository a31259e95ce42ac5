"""The trial objective: folds, the fold guard, the score and its log lines."""


import numpy as np
import optuna
import pytest

from entry_training_sets import DETERMINISTIC_PARAMS, SMALL_SEARCH_BOUNDS, make_training_set
from tarnwick.finML import _entry_pipeline
from tarnwick.finML._entry_pipeline import SEARCH_SPACE
from tarnwick.finML.kestrine import OptimalEntryClassifier

TAG = " | OPTIMAL ENTRY CLASSIFIER FINML"


@pytest.fixture(autouse=True)
def _small_bounds(monkeypatch):
    monkeypatch.setattr(_entry_pipeline, "SEARCH_BOUNDS", SMALL_SEARCH_BOUNDS)


def objective(*args):
    return getattr(OptimalEntryClassifier(), "__single_instance_optimal_entry_classifier_chimera_fit")(*args)


def halves(n):
    return [(np.arange(0, n // 2), np.arange(n // 2, n)), (np.arange(n // 2, n), np.arange(0, n // 2))]


def run(data, folds, params=DETERMINISTIC_PARAMS):
    X, y, bars, entry, exit_, impact = data
    return objective(X, y, folds, bars, entry, exit_, impact, optuna.trial.FixedTrial(params))


@pytest.fixture
def data(rng):
    return make_training_set(rng, n_trades=80)


def test_the_score_is_the_mean_f1_over_the_scored_folds(data):
    single = [run(data, [fold]) for fold in halves(80)]
    assert 0 < min(single)
    assert run(data, halves(80)) == pytest.approx(np.mean(single), rel=1e-12)


def test_empty_training_folds_are_skipped_and_failing_folds_count_zero(data):
    good = halves(80)[0]
    empty = (np.array([], dtype=int), np.arange(10))
    failing = (np.arange(40), np.array([0, 10**6]))  # validation rows that do not exist
    score = run(data, [good])
    assert run(data, [good, empty]) == score
    assert run(data, [good, failing]) == pytest.approx(score / 2)
    assert np.isnan(run(data, [])) and np.isnan(run(data, [empty]))


def test_rows_are_taken_by_position_and_the_callers_tables_stay_unchanged(data):
    X, y, bars, entry, exit_, impact = data
    X = X.copy()
    X.iloc[0, 1], X.iloc[1, 2], X.iloc[2, 3] = 2e15, -np.inf, 5e-9
    before = X.copy()
    score = run((X, y, bars, entry, exit_, impact), halves(80))
    shifted = [frame.set_axis(frame.index + 1000) for frame in (X, y, entry, exit_, impact)]
    assert run((shifted[0], shifted[1], bars, *shifted[2:]), halves(80)) == score
    assert X.equals(before)


def test_a_trial_records_all_nineteen_parameters_and_logs_its_number(data, caplog):
    X, y, bars, entry, exit_, impact = data
    study = optuna.create_study(direction="maximize")
    study.optimize(lambda trial: objective(X, y, halves(80), bars, entry, exit_, impact, trial), n_trials=2)
    assert all(list(t.params) == [name for name, *_ in SEARCH_SPACE] for t in study.trials)
    lines = [r.getMessage() for r in caplog.records if r.name == " " and "TRIAL NUM 1 " in r.getMessage()]
    assert lines == [
        "RUNNING TRIAL NUM 1 TO OPTIMISE PARAMETERS IN-SAMPLE" + TAG,
        "FINISHED TRIAL NUM 1 WITH OBJECTIVE SCORE: %s%s\n" % (round(study.trials[1].value, 3), TAG),
    ]


def test_the_objective_takes_exactly_eight_arguments():
    with pytest.raises(TypeError, match=r"takes exactly 8 positional arguments \(7 given\)"):
        objective(*range(7))


def test_an_interrupt_inside_a_fold_stops_the_trial(data, monkeypatch):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(_entry_pipeline.MinMaxScaler, "fit_transform", interrupt)
    with pytest.raises(KeyboardInterrupt):
        run(data, halves(80))
