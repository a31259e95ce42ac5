"""The sampler every optuna study of the package uses, and its seed rule."""

from __future__ import annotations

from optuna.exceptions import ExperimentalWarning
from optuna.samplers import BaseSampler, TPESampler

from tarnwick._common.warnings_ignored import warnings_ignored

SAMPLER_BASE_SEED = 69
N_STARTUP_TRIALS = 30


def make_sampler(seed) -> TPESampler:
    # Grouped multivariate sampling is still experimental in optuna.
    with warnings_ignored(ExperimentalWarning, module=r"optuna\."):
        return TPESampler(
            n_startup_trials=N_STARTUP_TRIALS,
            multivariate=True,
            group=True,
            constant_liar=True,
            seed=seed,
        )


def sampler_seed(offset, trial_number: int):
    # The trial's number enters the seed: a second fit of a study, or another
    # process fitting it at the same moment, never repeats earlier draws.
    return SAMPLER_BASE_SEED + offset + trial_number


class TrialSeededSampler(BaseSampler):
    """The package's TPE sampler, seeded from the number of a trial.

    The seed is 69 + ``offset`` + the number of the first trial it samples
    (``per_trial`` false: one sampler for the whole fit, as the factor's serial
    fit has) or of each trial (``per_trial`` true: a fresh sampler per trial, as
    parallel trials and every classifier trial have). The trials before a trial
    are the ones already in the study, so a fit alone on its study draws what
    69 + index + the trials already in the study gave; fits of one study from
    separate processes at the same moment never share a seed, since the study
    numbers their trials.
    """

    def __init__(self, offset: int = 0, per_trial: bool = False):
        self._offset = offset
        self._per_trial = per_trial
        self._sampler = None

    def _for(self, trial) -> TPESampler:
        if self._sampler is None or self._per_trial:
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
