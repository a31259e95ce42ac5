"""Settings the package changes for a while are given back whole, wherever a
Ctrl-C lands: a press at every line event of each change, the package's and
those its ``with`` statements run in ``contextlib`` and in numpy, its
KeyboardInterrupt kept as a notebook keeps it, then let go."""

import contextlib
import logging
import sys
import types

import matplotlib
import numpy as np
import optuna
import pandas as pd
import pytest

from entry_training_sets import enter_model_layout, make_training_set
from line_event_presses import LineEventPresses, count_line_events
from tarnwick._common import swallowed_errors
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study import runner
from tarnwick.factors.technical import _fitting, _spread_estimate
from tarnwick.finML import _entry_fitting
from tarnwick.finML._entry_pipeline import clean_extreme_values
from tarnwick.utils.results import _plot_style
from whole_change_presses import faults_of_presses_at_every_line

ENTRY_TRAINING_SET = make_training_set(np.random.default_rng(0), n_trades=20)


def pressed_at_every_line(call, after_each, files=None):
    """``call()`` pressed at each of its line events in turn; ``after_each(at,
    outcome)`` returns the faults the press left. The faults of all presses."""
    kept, faults = [], []
    for at in range(count_line_events(call, files)):
        presses = LineEventPresses(files)
        kept.append(presses.run(call, at=at))
        for fault in after_each(at, kept[-1]):
            faults.append("%s: %s" % (presses.pressed_where, fault))
    return faults


class RebuiltInAWorker:
    """A factor as a worker rebuilds it: its construction logs a warning the
    user saw already, its run scores nothing."""

    def __init__(self, *values):
        logging.getLogger(PACKAGE_LOGGER_NAME).warning("a warning of the construction, once more")

    def __reduce__(self):
        return RebuiltInAWorker, (None,) * 7

    def initialize_finML_data_structures(self, finML_calverett, finML_optimal_entry_model):
        pass


setattr(RebuiltInAWorker, _fitting.RUN, lambda self, trial: 0.0)


def rebuild_in_a_worker(monkeypatch, tmp_path):
    def site():
        worker = _fitting.FactorInWorker(RebuiltInAWorker())
        return (lambda: worker.run(None)), dict

    return site


def features_cleaning(monkeypatch, tmp_path):
    frame = pd.DataFrame([[1.0, np.inf, 1e-9], [np.nan, 2.0, -1e16]])
    return lambda: ((lambda: clean_extreme_values(frame)), dict)


def spread_estimate(monkeypatch, tmp_path):
    # The bars are daily already: their resampling, most of the estimate's time, left out.
    monkeypatch.setattr(_spread_estimate, "resample_bars", lambda frame, rule, keep_empty_bins: frame)
    index = pd.date_range("2024-01-01", periods=4, freq="D", tz="UTC")
    close = np.array([1.0, 0.0, 1.2, 1.1])  # a zero close: its log is -inf
    frame = pd.DataFrame({"A_open": close, "A_high": close * 1.1, "A_low": close * 0.9, "A_close": close,
                          "A_volume": 1.0}, index=index)
    estimate = _spread_estimate.estimate_proportional_spread_for_slippage
    return lambda: ((lambda: estimate(None, frame, [], False, ["A"], 1)), dict)


def classifier_fields():
    """The fields a classifier's trial reads, its cross-validated fit a stub."""
    X, y, bars, entries, exits, impact = ENTRY_TRAINING_SET
    classifier = types.SimpleNamespace(
        _n_splits=4, _n_test_splits=1, _embargo_td=pd.Timedelta("1D"), _X_train_df=X, _y_train_series=y,
        _complete_datetime_index_series=bars, _train_time_of_entry_series=entries,
        _train_time_of_exit_series=exits, _impact_series=impact)
    setattr(classifier, "__single_instance_optimal_entry_classifier_chimera_fit", lambda *args: 0.5)
    setattr(classifier, "__fit_optimal_params_and_pickle_finML", lambda *args: None)
    return classifier


def classifier_trial(monkeypatch, tmp_path):
    return lambda: ((lambda: _entry_fitting.run_trial(classifier_fields(), None)), dict)


def classifier_trials(monkeypatch, tmp_path):
    # The study a stub with one completed trial, its trials run by none.
    enter_model_layout(tmp_path, monkeypatch)
    study = optuna.create_study(direction="maximize")
    study.add_trial(optuna.trial.create_trial(
        params={"x": 1.0}, distributions={"x": optuna.distributions.FloatDistribution(0.0, 2.0)}, value=1.0))
    monkeypatch.setattr(_entry_fitting, "_open_fit_study",
                        lambda classifier: contextlib.nullcontext(types.SimpleNamespace(study=study)))
    monkeypatch.setattr(runner, "run_trials_here", lambda *args: None)

    def site():
        classifier = classifier_fields()
        return (lambda: _entry_fitting.fit(classifier, *ENTRY_TRAINING_SET, n_splits=4, n_test_splits=1,
                                           factor_name="F", storage_name="S")), dict

    return site


@pytest.mark.parametrize(
    "site",
    [rebuild_in_a_worker, features_cleaning, spread_estimate, classifier_trial, classifier_trials],
    ids=["package-logger-silenced-for-a-rebuild", "numpy-quiet-in-a-features-cleaning",
         "numpy-quiet-in-a-spread-estimate", "numpy-quiet-in-a-classifier-trial",
         "numpy-quiet-around-the-classifier-trials"],
)
def test_a_press_at_any_line_of_a_change_leaves_the_settings_as_they_were(site, monkeypatch, tmp_path):
    faults = faults_of_presses_at_every_line(site(monkeypatch, tmp_path))
    assert not faults, "\n".join(faults)


def test_the_unraisable_hook_is_the_users_after_a_press_in_the_first_swallowed_error(monkeypatch, capsys):
    # The first report finds the hook's argument type by swapping the hook.
    def users_hook(unraisable):
        pass

    monkeypatch.setattr(sys, "unraisablehook", users_hook)
    error = RuntimeError("an objective failed")

    def first_report():
        monkeypatch.setattr(swallowed_errors, "_hook_args_type", None)
        swallowed_errors.report_swallowed_error(error, "an objective")

    def after_each(at, outcome):
        if sys.unraisablehook is users_hook:
            return []
        fault = "sys.unraisablehook is %r" % sys.unraisablehook
        sys.unraisablehook = users_hook  # each press judged alone
        return [fault]

    assert pressed_at_every_line(first_report, after_each) == []


def test_the_plot_settings_are_written_whole_or_not_at_all():
    names = list(_plot_style.DARKGRID) + ["figure.figsize"]
    with matplotlib.rc_context():
        defaults = {name: matplotlib.rcParamsDefault[name] for name in names}
        matplotlib.rcParams.update(defaults)
        _plot_style.apply_plot_settings()
        written = {name: matplotlib.rcParams[name] for name in names}
        assert written != defaults

        def write():
            matplotlib.rcParams.update(defaults)
            _plot_style.apply_plot_settings()

        def after_each(at, outcome):
            now = {name: matplotlib.rcParams[name] for name in names}
            return [] if now in (defaults, written) else [
                "half written: %r" % {name: value for name, value in now.items() if value != written[name]}]

        assert pressed_at_every_line(write, after_each) == []
