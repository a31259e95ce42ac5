"""Parameters that trade often on the generated pairs, and a way to leave them in
a factor's study as its best trial (what a fit leaves behind), without fitting."""

import optuna

from tarnwick._study.storage import open_study_storage
from tarnwick.factors.technical import _fitting

TRADING_PARAMS = {
    "size_of_rolling_windows": 60,
    "zscore_halflife_multiplier": 2.0,
    "starting_sd_for_position_entry": 1,
    "rolling_volatility_halflife_multiplier": 2.0,
    "take_profit_std_multiplier": 1.0,
    "take_profit_current_volatility_multiplier_sensitivity_at_time_of_entry": 1.0,
    "take_profit_current_volatility_multiplier_sensitivity_at_adjustment": 1.0,
    "stop_loss_std_multiplier": 3.0,
    "stop_loss_current_volatility_multiplier_sensitivity_at_time_of_entry": 1.0,
    "stop_loss_current_volatility_multiplier_sensitivity_at_adjustment": 1.0,
    "time_stop_halflife_multiplier": 3.0,
    "time_stop_adjustment_sensitivity": 1.0,
}


def add_best_trial(factor, params=TRADING_PARAMS, value=1e9):
    """A completed trial with a score no real trial reaches: the study's best."""
    with open_study_storage(_fitting.study_database_path(factor)) as storage:
        study = _fitting.create_or_load_study(factor, storage)
        distributions = {
            name: optuna.distributions.IntDistribution(low, 10_000)
            if is_integer
            else optuna.distributions.FloatDistribution(low, high)
            for name, is_integer, low, high in _fitting.SEARCH_SPACE
        }
        study.add_trial(optuna.trial.create_trial(params=params, distributions=distributions, value=value))
