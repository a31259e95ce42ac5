"""Fitting the classifier: its study file, serial and parallel trials, sampler
seeds, the final fit and the model file."""

import logging
import os
import pickle

import optuna
import pytest
from optuna.trial import TrialState

import finml_fakes
from entry_training_sets import DETERMINISTIC_PARAMS, SMALL_SEARCH_BOUNDS, enter_model_layout, make_training_set
from tarnwick._common import threads
from tarnwick._study import trial_dispatch, worker_pool
from tarnwick._study.sampler import make_sampler
from tarnwick._study.worker_process import DrawnTrial
from tarnwick.finML import _entry_fitting, _entry_model_file, _entry_pipeline
from tarnwick.finML.kestrine import FITTED_FIELDS, OptimalEntryClassifier
from worker_pools import stop_kept_fit_workers

STUDY = "F_OptimalEntryClassifier"
DB = "S_OptimalEntryClassifier.db"
TAG = " | OPTIMAL ENTRY CLASSIFIER FINML"
EMPTY_STUDY_BANNER = "-----------------------------BEGINNING IN-SAMPLE FINML OPTIMISATION-----------------------------"
# Banners of a warm-up trial that no longer runs.
WARM_UP_BANNERS = [
    "-----------------------------STUDY DB IS EMPTY, INITIALIZING DB WITH SINGLE FIT-----------------------------",
    "-----------------------------FITTING SINGLE FIT BEFORE MULTIPROCESSING-----------------------------",
]
BATCH_BANNER = "-----------------------------BEGINNING MULTIPROCESSED IN-SAMPLE FINML OPTIMISATION-----------------------------"
COMPLETE_BANNER = "-----------------------------IN-SAMPLE FINML OPTIMISATION COMPLETE-----------------------------"
FINAL_BANNER = "-----------------------------BEGINNING FITTING TO TRAINING SET FINML-----------------------------"
PUBLIC_STORAGE_NOTICE = "STUDY FILES ARE WRITTEN THROUGH OPTUNA'S PUBLIC STORAGE"


@pytest.fixture(autouse=True)
def models(tmp_path, monkeypatch):
    monkeypatch.setattr(_entry_pipeline, "SEARCH_BOUNDS", SMALL_SEARCH_BOUNDS)
    return enter_model_layout(tmp_path, monkeypatch)


@pytest.fixture
def data(rng):
    return make_training_set(rng, n_trades=60)


def fit(classifier, data, n_trials=2, n_jobs=1, factor_name="F", storage_name="S"):
    classifier.fit(*data, n_splits=4, n_test_splits=1, factor_name=factor_name, storage_name=storage_name,
                   n_trials_to_estimate_params=n_trials, n_jobs=n_jobs)


def load_study():
    return optuna.load_study(study_name=STUDY, storage="sqlite:///" + DB)


def messages(caplog):
    # Less the public storage path's notice: said once a process, it comes
    # with whichever test opens the process's first study.
    return [r.getMessage() for r in caplog.records
            if r.name == " " and not r.getMessage().startswith(PUBLIC_STORAGE_NOTICE)]


def test_a_serial_fit_writes_its_study_and_model_file_and_leaves_its_inputs(data, models, caplog):
    X = data[0]
    X.iloc[0, 1], X.iloc[1, 2] = 2e15, 5e-9
    before = X.copy()
    classifier = OptimalEntryClassifier()
    fit(classifier, data, n_trials=3)

    assert X.equals(before)  # the final fit cleaned a copy
    assert classifier._study_name == STUDY
    assert classifier._storage_name == "sqlite:///" + os.path.abspath(DB)
    assert classifier._X_train_df is X and classifier._n_splits == 4
    assert all(getattr(classifier, "_" + name) is None for name in FITTED_FIELDS)
    assert sorted(os.listdir(models)) == [STUDY + ".pkl"]
    with open(models / (STUDY + ".pkl"), "rb") as file:
        assert list(pickle.load(file)) == list(FITTED_FIELDS)

    study = load_study()
    assert len(study.trials) == 3
    log = messages(caplog)
    assert not set(WARM_UP_BANNERS + [EMPTY_STUDY_BANNER]) & set(log)
    assert log.index(BATCH_BANNER) < log.index(COMPLETE_BANNER) < log.index(FINAL_BANNER)
    assert "BEST TRIAL SO FAR: %d WITH SCORE: %s | Optimal Entry Classifier\n" % (
        study.best_trial.number, round(study.best_value, 3)) in log
    assert log[-1].startswith("FINISHED FITTING FINML TO TRAINING SET WITH OBJECTIVE SCORE: ")
    assert log[-1].endswith(TAG + "\n")


# What a serial fit of two trials, then another of two, drew before the study
# layer was shared with the factor (a fresh sampler per trial, seeded 69 + index
# + the trials already in the study): model, percentile, lr_c, imputer.
EARLIER_SERIAL_DRAWS = [
    ("AdaBoostClassifierLogisticRegression", 67, 3.034216, "SimpleImputer"),
    ("AdaBoostClassifierLogisticRegression", 79, 0.122295, "KNNImputer"),
    ("BaggingClassifierComplementNB", 92, 0.187296, "SimpleImputer"),
    ("BaggingClassifierLogisticRegression", 77, 0.643108, "KNNImputer"),
]


def reference_draws(n_trials):
    """Each trial drawn by a sampler of its own, seeded 69 + the trials before it."""
    study = optuna.create_study(direction="maximize")
    for number in range(n_trials):
        study.sampler = make_sampler(69 + number)
        trial = study.ask()
        _entry_pipeline.draw_params(trial)
        study.tell(trial, 0.5)
    return [t.params for t in study.trials]


def test_a_serial_fit_draws_what_it_always_drew(data):
    classifier = OptimalEntryClassifier()
    fit(classifier, data, n_trials=2)
    fit(classifier, data, n_trials=2)
    trials = load_study().trials
    assert [t.params for t in trials] == reference_draws(4)
    assert [(p["classifier_model_to_use"], p["select_top_k_features_percentile"], round(p["lr_c"], 6),
             p["imputer_to_use"]) for p in (t.params for t in trials)] == EARLIER_SERIAL_DRAWS


def test_fit_single_instance_runs_one_trial_here_seeded_by_its_index(data):
    classifier = OptimalEntryClassifier()
    fit(classifier, data, n_trials=1)
    single = getattr(classifier, "__fit_single_instance")
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        single(index=1)
    assert single(2) is None
    trials = load_study().trials
    assert [t.state for t in trials] == [TrialState.COMPLETE] * 2
    # Seed 69 + index 2 + trial number 1.
    assert trials[1].params == reference_draws(4)[3]


def test_a_parallel_fit_on_an_empty_study_runs_every_trial_in_workers(data, caplog):
    with caplog.at_level(logging.INFO):
        fit(OptimalEntryClassifier(), data, n_trials=3, n_jobs=2)
    trials = sorted(load_study().trials, key=lambda t: t.number)
    # No warm-up trial: every trial was asked, drawn and told here, scored in a worker.
    assert [t.state for t in trials] == [TrialState.COMPLETE] * 3
    assert [t.params for t in trials] == reference_draws(3)
    for trial in trials:
        for name, (low, high) in SMALL_SEARCH_BOUNDS.items():
            assert low <= trial.params[name] <= high
    record = trial_dispatch.LAST_FIT
    assert record.trials == 3 and record.n_workers == 2 and record.lost_trials == 0
    log = messages(caplog)
    # Only what happens is announced: no warm-up trial runs in this process.
    assert log[:2] == [EMPTY_STUDY_BANNER, BATCH_BANNER]
    assert not set(WARM_UP_BANNERS) & set(log)
    assert not [line for line in log if line.startswith("RUNNING TRIAL NUM")]


def test_the_workers_log_at_the_level_the_package_logger_has_as_each_fit_starts(data, capfd, package_logger):
    # Started here, the workers write to this test's standard error.
    stop_kept_fit_workers()
    try:
        kept = []
        for level, lines_per_trial in ((logging.WARNING, 0), (logging.INFO, 1)):
            package_logger.setLevel(level)
            capfd.readouterr()
            fit(OptimalEntryClassifier(), data, n_trials=2, n_jobs=2)
            assert trial_dispatch.LAST_FIT.trials == 2 and trial_dispatch.LAST_FIT.trials_here == 0
            lines = [line for line in capfd.readouterr().err.splitlines() if "RUNNING TRIAL NUM" in line]
            assert len(lines) == lines_per_trial * 2
            kept.append({worker.process.pid for worker in worker_pool.POOL.workers})
        assert kept[0] == kept[1]
    finally:
        stop_kept_fit_workers()


def test_a_parallel_fit_of_no_trials_on_an_empty_study_still_runs_one(data, caplog):
    fit(OptimalEntryClassifier(), data, n_trials=0, n_jobs=4)
    assert [t.state for t in load_study().trials] == [TrialState.COMPLETE]


def test_a_killed_worker_costs_only_its_trial(data, models, caplog):
    # The worker killed here starts here, with this test's environment.
    stop_kept_fit_workers()
    open(finml_fakes.KILL_FILE, "w").close()
    classifier = finml_fakes.SelfKillingClassifier()
    with caplog.at_level(logging.INFO):
        fit(classifier, data, n_trials=6, n_jobs=2)
    states = [t.state for t in load_study().trials]
    assert len(states) == 6
    assert states.count(TrialState.FAIL) == 1 and states.count(TrialState.COMPLETE) == 5
    assert not os.path.exists(finml_fakes.KILL_FILE)
    assert "LOST 1 OF 6 TRIALS: THEIR WORKER PROCESS DIED, THEY ARE MARKED FAILED" + TAG in messages(caplog)
    assert sorted(os.listdir(models)) == [STUDY + ".pkl"]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_trials_whose_draw_raises_are_failed_and_the_fit_goes_on(data, monkeypatch, n_jobs):
    # An empty range: optuna refuses the suggestion, in the fitting process.
    monkeypatch.setitem(SMALL_SEARCH_BOUNDS, "lr_c", (10.0, 0.1))
    with pytest.raises(Exception, match="No trial of the study F_OptimalEntryClassifier"):
        fit(OptimalEntryClassifier(), data, n_trials=3, n_jobs=n_jobs)
    assert [t.state for t in load_study().trials] == [TrialState.FAIL] * 3


def test_worker_trials_that_raise_are_failed_and_the_fit_goes_on(data):
    # The subclass travels to the workers; every objective call of it raises.
    with pytest.raises(Exception, match="No trial of the study F_OptimalEntryClassifier"):
        fit(finml_fakes.FailingClassifier(), data, n_trials=3, n_jobs=2)
    assert [t.state for t in load_study().trials] == [TrialState.FAIL] * 3


def test_worker_processes_score_a_pipeline_as_the_calling_process_does(data, monkeypatch):
    def scores(n_jobs, storage_name):
        url = "sqlite:///%s_OptimalEntryClassifier.db" % storage_name
        study = optuna.create_study(study_name=STUDY, storage=url, direction="maximize")
        # One queued trial per fit: its single batch call runs in a worker when n_jobs is 2.
        for n_estimators in (1, 2, 4):
            study.enqueue_trial(dict(DETERMINISTIC_PARAMS, AdaBoostClassifier_n_estimators=n_estimators))
            monkeypatch.setattr(trial_dispatch, "LAST_FIT", None)
            fit(OptimalEntryClassifier(), data, n_trials=1, n_jobs=n_jobs, storage_name=storage_name)
            assert (trial_dispatch.LAST_FIT is None) == (n_jobs == 1)
        trials = optuna.load_study(study_name=STUDY, storage=url).trials
        return {t.params["AdaBoostClassifier_n_estimators"]: t.value for t in trials}

    serial = scores(1, "serial")
    assert scores(2, "parallel") == serial and len(serial) == 3 and len(set(serial.values())) > 1


def test_worker_scores_equal_in_process_scores_of_the_same_parameters(data):
    # Deterministic pipelines queued in one parallel fit: each trial's value from
    # a worker equals the objective run here on the trial's parameters.
    study = optuna.create_study(study_name=STUDY, storage="sqlite:///" + DB, direction="maximize")
    for n_estimators, percentile in ((1, 50), (2, 80), (4, 100)):
        study.enqueue_trial(dict(DETERMINISTIC_PARAMS, AdaBoostClassifier_n_estimators=n_estimators,
                                 select_top_k_features_percentile=percentile))
    classifier = OptimalEntryClassifier()
    fit(classifier, data, n_trials=3, n_jobs=3)
    assert trial_dispatch.LAST_FIT.trials == 3
    trials = load_study().trials
    assert len({t.value for t in trials}) > 1
    for trial in trials:
        replayed = DrawnTrial(-1, trial.number, trial.params)
        assert _entry_fitting.run_trial(classifier, replayed) == trial.value


@pytest.mark.parametrize("n_labels", [59, 61])
def test_labels_that_do_not_match_the_trades_are_refused_before_any_trial(data, n_labels):
    X, y, *rest = data
    y = y.iloc[:n_labels] if n_labels < len(y) else y.reindex(range(n_labels), fill_value=0)
    classifier = OptimalEntryClassifier()
    with pytest.raises(ValueError, match="X_train_df and y_train_series have different lengths: X_train_df "
                                         "holds 60 trades and y_train_series %d labels" % n_labels):
        classifier.fit(X, y, *rest, n_splits=4, n_test_splits=1, factor_name="F", storage_name="S",
                       n_trials_to_estimate_params=2)
    assert os.listdir(".") == [] and classifier._study_name is None


@pytest.mark.parametrize("n_trials, n_jobs, failing", [(0, 1, False), (2, 1, True)])
def test_a_study_without_a_completed_trial_is_a_clear_error(data, models, n_trials, n_jobs, failing):
    class Failing(OptimalEntryClassifier):
        __slots__ = ()

    if failing:
        def objective(self, *args):
            raise ValueError("every trial fails")

        setattr(Failing, "__single_instance_optimal_entry_classifier_chimera_fit", objective)
    with pytest.raises(Exception, match="No trial of the study F_OptimalEntryClassifier in "
                                        "S_OptimalEntryClassifier.db has completed"):
        fit(Failing(), data, n_trials=n_trials, n_jobs=n_jobs)
    assert os.listdir(models) == []
    assert len(load_study().trials) == n_trials


def test_an_interrupt_stops_the_study_instead_of_failing_one_trial(data):
    class Interrupted(OptimalEntryClassifier):
        __slots__ = ()

    def objective(self, *args):
        raise KeyboardInterrupt

    setattr(Interrupted, "__single_instance_optimal_entry_classifier_chimera_fit", objective)
    with pytest.raises(KeyboardInterrupt):
        fit(Interrupted(), data, n_trials=3)


@pytest.mark.parametrize("factor_name, storage_name, message", [
    ("../F", "S", "factor_name cannot be used in a file name"),
    ("a/b", "S", "factor_name cannot be used in a file name"),
    ("F\x00", "S", "factor_name cannot be used in a file name"),
    ("F", "../S", "storage_name cannot be used in a file name"),
    ("F", "S?mode=ro", "storage_name cannot be used in a file name"),
    ("F", "x#y", "storage_name cannot be used in a file name"),
])
def test_unsafe_names_are_refused_before_anything_changes(data, factor_name, storage_name, message):
    classifier = OptimalEntryClassifier("kept")
    with pytest.raises(Exception, match=message):
        fit(classifier, data, factor_name=factor_name, storage_name=storage_name)
    assert classifier._study_name == "kept" and classifier._X_train_df is None
    assert os.listdir(".") == []


@pytest.mark.parametrize("n_trades, settings, error, message", [
    (3, {}, Exception, "The training set holds 3 trades, fewer than the 4 groups of the cross-validation"),
    (60, {"n_splits": 1}, ValueError, "requires at least one train/test split"),
    (60, {"n_test_splits": 4}, ValueError, "n_test_splits between 1 and n_splits - 1"),
    (60, {"embargo_td": 1}, ValueError, "The embargo time should be of type Pandas Timedelta"),
])
def test_unusable_cross_validation_is_refused_before_the_search(data, n_trades, settings, error, message):
    classifier = OptimalEntryClassifier()
    arguments = {"n_splits": 4, "n_test_splits": 1, "factor_name": "F", "storage_name": "S", **settings}
    with pytest.raises(error, match=message):
        X, y, bars, entry, exit_, impact = data
        classifier.fit(X.iloc[:n_trades], y.iloc[:n_trades], bars, entry.iloc[:n_trades], exit_.iloc[:n_trades],
                       impact.iloc[:n_trades], **arguments)
    assert os.listdir(".") == [] and classifier._study_name is None


def test_a_missing_model_directory_is_reported_before_the_search(data, models):
    models.rmdir()
    classifier = OptimalEntryClassifier()
    with pytest.raises(Exception, match=r"The model directory \.\./finML/saved_models/ .* does not exist"):
        fit(classifier, data)
    assert os.listdir(".") == [] and classifier._study_name is None
    assert not models.exists()


@pytest.mark.parametrize("setting", ["abc", "0", "-1", "3.0"])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_bad_thread_setting_is_refused_before_the_search(data, models, monkeypatch, setting, n_jobs):
    # The folds' library steps read it: every trial would score 0.0 first.
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    classifier = OptimalEntryClassifier()
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer, got %r" % setting):
        fit(classifier, data, n_jobs=n_jobs)
    assert os.listdir(".") == [] and classifier._study_name is None
    assert os.listdir(models) == []


@pytest.mark.parametrize("n_jobs, n_trials, cores, warned", [(3, 3, 2, 1), (3, 2, 2, 0), (2, 3, 2, 0)])
def test_more_workers_than_usable_cores_are_warned_about_once(data, caplog, monkeypatch, n_jobs, n_trials, cores,
                                                              warned):
    monkeypatch.setattr(threads, "usable_cores", lambda: cores)
    with caplog.at_level(logging.INFO):
        fit(OptimalEntryClassifier(), data, n_trials=n_trials, n_jobs=n_jobs)
    lines = [line for line in messages(caplog) if "WORKER PROCESSES BUT THIS PROCESS MAY USE" in line]
    assert lines == [
        "N_JOBS %d STARTS %d WORKER PROCESSES BUT THIS PROCESS MAY USE %d CORES: THE WORKERS TAKE TURNS ON THEM "
        "AND EACH HOLDS ITS OWN COPY OF THE DATA, SO THE FIT CAN RUN SLOWER THAN A SERIAL FIT; USE N_JOBS %d OR "
        "FEWER%s"
        % (n_jobs, n_jobs, cores, cores, TAG)] * warned
    assert [t.state for t in load_study().trials] == [TrialState.COMPLETE] * n_trials


def test_a_failed_write_keeps_the_previous_model_file(data, models, monkeypatch):
    fit(OptimalEntryClassifier(), data)
    path = models / (STUDY + ".pkl")
    previous = path.read_bytes()

    def broken_dump(model, file):
        file.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(_entry_model_file.pickle, "dump", broken_dump)
    with pytest.raises(OSError, match="disk full"):
        fit(OptimalEntryClassifier(), data)
    assert os.listdir(models) == [STUDY + ".pkl"] and path.read_bytes() == previous


def test_fit_checks_its_arguments():
    with pytest.raises(TypeError, match=r"fit\(\) takes at least 6 positional arguments \(5 given\)"):
        OptimalEntryClassifier().fit(*range(5))
    with pytest.raises(TypeError):
        OptimalEntryClassifier().fit(*range(6), factor_name=3)


@pytest.mark.parametrize("unfittable", [1, 3])
def test_a_best_trial_that_cannot_be_fitted_to_the_whole_set_gives_way_to_the_next(
        data, models, caplog, monkeypatch, unfittable):
    # Boosting can fail on the whole training set ("worse than random") after
    # scoring on the folds: the next best trial's model is saved instead, and
    # only when no trial fits is the fit an error.
    classifier = OptimalEntryClassifier()
    fit(classifier, data, n_trials=3)
    ranked = sorted(load_study().get_trials(states=(optuna.trial.TrialState.COMPLETE,)),
                    key=lambda t: (-t.value, t.number))
    refused = {t.number for t in ranked[:unfittable]}
    build = _entry_fitting.build_classifier
    calls = []

    def build_or_refuse(params):
        number = next(t.number for t in ranked if t.params == params)
        calls.append(number)
        if number in refused:
            raise ValueError("worse than random")
        return build(params)

    monkeypatch.setattr(_entry_fitting, "build_classifier", build_or_refuse)
    os.remove(models / (STUDY + ".pkl"))
    final = getattr(classifier, "__fit_optimal_params_and_pickle_finML")
    if unfittable >= len(ranked):
        with pytest.raises(Exception, match="No completed trial's parameters could be fitted"):
            final(*data)
        assert os.listdir(models) == []
    else:
        final(*data)
        assert calls == [t.number for t in ranked[:unfittable + 1]]
        assert os.listdir(models) == [STUDY + ".pkl"]
        assert "COULD NOT BE FITTED TO THE TRAINING SET (worse than random)" in " ".join(messages(caplog))
