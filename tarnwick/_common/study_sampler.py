"""The sampler every optuna study of the package uses, and its seed rule."""

from __future__ import annotations

import warnings

from optuna.exceptions import ExperimentalWarning
from optuna.samplers import TPESampler

SAMPLER_BASE_SEED = 69
N_STARTUP_TRIALS = 30


def make_sampler(seed) -> TPESampler:
    with warnings.catch_warnings():
        # Grouped multivariate sampling is still experimental in optuna.
        warnings.simplefilter("ignore", ExperimentalWarning)
        return TPESampler(
            n_startup_trials=N_STARTUP_TRIALS,
            multivariate=True,
            group=True,
            constant_liar=True,
            seed=seed,
        )


def trials_in_study(study) -> int:
    """Trials of every state in the study (this also warms the storage's trial cache)."""
    return len(study.get_trials(deepcopy=False))


def sampler_seed(index, trials_already_in_study: int):
    # The study's size enters the seed: a second fit, or a worker after the warm-up
    # trial, must not repeat earlier initial draws.
    return SAMPLER_BASE_SEED + index + trials_already_in_study


def reseed(study, index, trials_already_in_study: int) -> None:
    study.sampler = make_sampler(sampler_seed(index, trials_already_in_study))
