"""The fit's study storage answers reads from what it wrote itself: whatever it
answers must be what the file holds, also while another connection writes."""

import warnings

import optuna
import pytest
from optuna.samplers import TPESampler

from tarnwick._study.storage import close_connections, create_or_load_study, new_fit_storage, new_storage


def read_fresh(path, name):
    storage = optuna.storages.RDBStorage("sqlite:///" + path)
    try:
        return optuna.load_study(study_name=name, storage=storage).trials
    finally:
        storage.engine.dispose()


def objective(trial):
    return trial.suggest_float("x", 0.0, 1.0) + trial.suggest_int("n", 1, 5)


@pytest.mark.parametrize("foreign_every", [2, 3, 100])
def test_fit_storage_reads_what_the_file_holds(tmp_path, foreign_every):
    path = str(tmp_path / "shared.db")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sampler = TPESampler(n_startup_trials=3, multivariate=True, group=True, constant_liar=True, seed=1)
    storage = new_fit_storage(path)
    study = create_or_load_study(storage, "shared", sampler)
    # Another connection, as another process fitting the same study.
    other = new_storage(path)
    other_study = optuna.load_study(study_name="shared", storage=other, sampler=TPESampler(seed=2))
    try:
        for step in range(10):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                trial = study.ask()
            value = objective(trial)
            storage.flush_params()
            if step % foreign_every == 0:
                other_study.optimize(objective, n_trials=1)
            if step == 4:
                trial.set_user_attr("note", ("a", 1))
            assert study.trials == read_fresh(path, "shared")
            if step == 6:
                with pytest.warns(UserWarning, match="nan is not acceptable"):
                    study.tell(trial, float("nan"))  # fails the trial
            else:
                study.tell(trial, value)
            assert study.trials == read_fresh(path, "shared")
        assert storage.get_trial(study.trials[-1]._trial_id) == read_fresh(path, "shared")[-1]
    finally:
        close_connections(other)
        close_connections(storage)
    states = [t.state for t in read_fresh(path, "shared")]
    assert states.count(optuna.trial.TrialState.FAIL) == 1


def test_fit_storage_after_enqueued_and_added_trials(tmp_path):
    path = str(tmp_path / "shared.db")
    storage = new_fit_storage(path)
    study = create_or_load_study(storage, "shared", TPESampler(seed=3))
    try:
        study.optimize(objective, n_trials=2)
        study.enqueue_trial({"x": 0.5, "n": 2}, user_attrs={"why": ("queued", 1)})
        study.add_trial(optuna.trial.create_trial(
            params={"x": 0.25, "n": 1},
            distributions={"x": optuna.distributions.FloatDistribution(0.0, 1.0),
                           "n": optuna.distributions.IntDistribution(1, 5)},
            value=1.25,
        ))
        assert study.trials == read_fresh(path, "shared")
        study.optimize(objective, n_trials=2)
        assert study.trials == read_fresh(path, "shared")
        assert study.trials[2].params == {"x": 0.5, "n": 2}
    finally:
        close_connections(storage)
