"""What a fit or a prediction changes for its length and gives back (the
trials' features off and numpy's error settings around the trials, the
one-warning-per-call record) is given back whatever ends the call: a Ctrl-C
at any line of the package, of ``contextlib`` or of numpy's ``errstate``
that the call runs, its KeyboardInterrupt kept, then let go."""

import contextlib
import types

import optuna
import pytest

from fitting_doubles import DoubleFactor
from tarnwick._study import runner
from tarnwick.factors.technical import _fitting, _live, _study_frame
from trading_params import TRADING_PARAMS
from whole_change_presses import faults_of_presses_at_every_line


def study_with_a_best_trial():
    study = optuna.create_study(direction="maximize")
    distributions = {name: optuna.distributions.FloatDistribution(0.0, 1e4) for name in TRADING_PARAMS}
    study.add_trial(optuna.trial.create_trial(params=TRADING_PARAMS, distributions=distributions, value=1.0))
    return study


def fit_of_no_trials(monkeypatch):
    # The study a stub holding a best trial, no trial run and no classifier
    # trained: the fit's own lines around its trials are what is pressed.
    study = study_with_a_best_trial()
    monkeypatch.setattr(_fitting, "_open_fit_study",
                        lambda factor, sampler: contextlib.nullcontext(types.SimpleNamespace(study=study)))
    monkeypatch.setattr(_study_frame, "record_frame", lambda factor, study, path: None)
    monkeypatch.setattr(runner, "run_trials_here", lambda *args: None)
    monkeypatch.setattr(_fitting, "check_classifier_path", lambda factor, fit_finML: None)
    monkeypatch.setattr(_fitting, "_train_optimal_entry_classifier", lambda *args: None)

    def site():
        factor = DoubleFactor()
        factor._fit_finML = True  # as an earlier fit with the classifier left it
        return (lambda: factor.fit(1, 1, True)), lambda: {"the factor's fit_finML": factor._fit_finML}

    return site


def prediction_of_nothing(monkeypatch):
    monkeypatch.setattr(_live, "_predict", lambda *args: None)

    def record():
        return {"the warnings given": _study_frame._given.get(),
                "the first bar compared": _study_frame._first_bar_compared.get()}

    return lambda: ((lambda: _live.predict(object())), record)


@pytest.mark.parametrize("site", [fit_of_no_trials, prediction_of_nothing],
                         ids=["features-off-and-numpy-quiet-around-the-trials", "one-warning-per-call"])
def test_a_press_at_any_line_of_the_change_gives_it_back(site, monkeypatch):
    faults = faults_of_presses_at_every_line(site(monkeypatch))
    assert not faults, "\n".join(faults)
