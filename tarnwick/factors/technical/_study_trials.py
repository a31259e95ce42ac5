"""Driving the factor's study: the sampler and its seeds, asking a trial and
drawing its parameters, telling its result, and the trials of a fit run in
this process.

Every trial is asked and told by the process that runs the fit, so its
parameters are drawn where the study is open, and worker processes (see
``_fit_workers``) only run simulations. The study's file is shared with any
other process fitting the same study at the same moment.
"""

from __future__ import annotations

import warnings

from optuna.samplers import BaseSampler, TPESampler
from optuna.study._tell import _tell_with_warning
from optuna.trial import TrialState

from tarnwick._common.study_sampler import make_sampler, sampler_seed

RUN = "__run_pairs_trading_serial_cointegration_factor"
DRAW = "__get_trial_params_for_pairs_trading_serial_cointegration_factor"


class TrialSeededSampler(BaseSampler):
    """The factor's TPE sampler, seeded from the number of a trial.

    The seed is 69 + ``offset`` + the number of the first trial it samples
    (``per_trial`` false: one sampler for the whole fit, as a serial fit has) or
    of each trial (``per_trial`` true: a fresh sampler per trial, as parallel
    trials have). A fit alone on its study draws what 69 + index + the trials
    already in the study gave; fits of one study from separate processes at
    the same moment never share a seed, since the study numbers their trials.
    """

    def __init__(self, offset: int = 0, per_trial: bool = False):
        self._offset = offset
        self._per_trial = per_trial
        self._sampler = None

    def _for(self, trial) -> TPESampler:
        if self._sampler is None or self._per_trial:
            # The trials before this one are the ones already in the study.
            self._sampler = make_sampler(sampler_seed(self._offset, trial.number))
        return self._sampler

    def before_trial(self, study, trial) -> None:
        self._for(trial).before_trial(study, trial)

    def infer_relative_search_space(self, study, trial):
        return self._sampler.infer_relative_search_space(study, trial)

    def sample_relative(self, study, trial, search_space):
        return self._sampler.sample_relative(study, trial, search_space)

    def sample_independent(self, study, trial, param_name, param_distribution):
        return self._sampler.sample_independent(study, trial, param_name, param_distribution)

    def after_trial(self, study, trial, state, values) -> None:
        if self._sampler is not None:
            self._sampler.after_trial(study, trial, state, values)


def ask_and_draw(study, storage, factor):
    """A new trial and its parameters, drawn by the factor's own search space and
    written to the study in one commit."""
    with warnings.catch_warnings():
        # The fit beats for its trials itself (TrialHeartbeat).
        warnings.simplefilter("ignore")
        trial = study.ask()
    try:
        params = getattr(factor, DRAW)(trial)
        storage.flush_params()
    except BaseException:
        fail(study, trial)
        raise
    return trial, params


def tell(study, trial, value) -> None:
    """The trial's score, judged as optuna's own loop judges it (NaN fails)."""
    _tell_with_warning(study=study, trial=trial, value_or_values=value, suppress_warning=True)


def fail(study, trial) -> None:
    _tell_with_warning(study=study, trial=trial, state=TrialState.FAIL, suppress_warning=True)


def run_trials_here(factor, study, storage, heartbeat, n_trials: int) -> None:
    """Trials one after another on this very factor object."""
    run = getattr(factor, RUN)
    for _ in range(n_trials):
        trial, _params = ask_and_draw(study, storage, factor)
        heartbeat.add(trial._trial_id)
        try:
            # The run asks the trial for its parameters again: they are drawn.
            value = run(trial)
        except BaseException:
            fail(study, trial)
            raise
        finally:
            heartbeat.discard(trial._trial_id)
        tell(study, trial, value)
