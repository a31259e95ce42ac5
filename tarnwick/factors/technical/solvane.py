"""The pairs-trading serial-cointegration factor.

The class body only binds: each concern lives in a private module of this
package and has its own section below. Methods written ``__name`` (or bound as
``__name = module.function``) are reachable under that literal name, and the
factor's own code calls them with ``getattr(self, "__name")(...)``. The fields
are listed in ``_construction.py`` (``_construction.FIELDS``).
"""

import os  # noqa: F401  (the module binds these names for its users)
import logging  # noqa: F401
import warnings
from datetime import date, datetime, time  # noqa: F401
from itertools import combinations  # noqa: F401

import numpy as np  # noqa: F401
import pandas as pd  # noqa: F401
import optuna
from optuna.samplers import TPESampler  # noqa: F401
from optuna.exceptions import ExperimentalWarning

from tarnwick._common.lazy_names import lazy_names
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.private_names import expose_private_methods
from tarnwick.utils.results.brummage import FactorResults  # noqa: F401
from tarnwick.utils.inference.inference import Inference  # noqa: F401
from tarnwick.factors.technical import _construction
from tarnwick.factors.technical import _data_structures
from tarnwick.factors.technical import _cleaning
from tarnwick.factors.technical import _trading_hours
from tarnwick.factors.technical import _spread_estimate
from tarnwick.factors.technical import _finml_hooks
from tarnwick.factors.technical import _signal
from tarnwick.factors.technical import _accounting
from tarnwick.factors.technical import _fitting
from tarnwick.factors.technical import _trade_tables
from tarnwick.factors.technical import _live

# Bound for the module's users; a fit reads none of them, so each is
# imported when first read.
__getattr__, __dir__ = lazy_names(__name__, {
    "Parallel": "joblib:Parallel",
    "delayed": "joblib:delayed",
    "coint_johansen": "statsmodels.tsa.vector_ar.vecm:coint_johansen",
    "LinearRegression": "sklearn.linear_model:LinearRegression",
})

logger = configure_package_logging()
optuna.logging.set_verbosity(optuna.logging.WARNING)
warnings.filterwarnings("ignore", category=ExperimentalWarning)


@expose_private_methods
class PairsTradingSerialCointegrationFactor:
    """Pairs-trading factor on serially re-estimated Johansen cointegration.

    Args:
        str universe_name: label of the universe, first piece of the study-file name
        pd.DataFrame raw_OHCLV_dataframe: OHLCV of every security, five columns each, zone-aware datetime index
        int resolution_in_mins: bar length in minutes; 1440 for daily bars
        List[Tuple[time, time]] trading_hours: trading intervals of a day in the index's zone; [] or None for the whole day
        bool trades_only_on_weekdays: keep only Monday to Friday bars
        finML_calverett: feature engineer, or None
        finML_optimal_entry_model: entry classifier, or None
        List[str] securities_names_list: the securities; inferred from the "_close" columns when empty
        str objective: one of FactorResults.available_objectives
        float train_split_ratio: share of the bars after the first window used for training, in (0, 1]
        float starting_equity: equity before the first bar
        float pct_equity_invested: gross exposure as a share of equity, > 0
        float market_value_pct_commissions: commission as a share of traded market value
        float bid_ask_spread_pct_slippage: share of the estimated spread charged as slippage
        bool scale_equity_to_traded_securities: scale invested equity by the share of securities traded
    """

    # -- construction, its checks and messages, fields and pickling (_construction.py) --
    __new__ = _construction.new_factor
    __init__ = _construction.init_factor
    __reduce__ = _construction.reduce_factor
    __setstate__ = _construction.setstate_factor
    __signature__ = _construction.CONSTRUCTOR_SIGNATURE

    current_time = _construction.current_time
    object_store_dict = _construction.object_store_dict

    # -- the arrays set up from the cleaned bars (_data_structures.py) --
    intialize_pairs_trading_data_structures = _data_structures.intialize_pairs_trading_data_structures
    get_clean_dataframe = _data_structures.get_clean_dataframe

    # -- cleaning and resampling of the OHLCV frame (_cleaning.py) --
    __clean_dataframe = _cleaning.clean_dataframe

    # -- trading hours (_trading_hours.py) --
    __get_number_of_minutes_in_trading_day = _trading_hours.get_number_of_minutes_in_trading_day
    __filter_trading_hours = _trading_hours.filter_trading_hours

    # -- the proportional spread estimate for slippage (_spread_estimate.py) --
    __estimate_proportional_spread_for_slippage = _spread_estimate.estimate_proportional_spread_for_slippage

    # -- finML hooks: feature engineer and entry classifier (_finml_hooks.py) --
    initialize_finML_data_structures = _finml_hooks.initialize_finML_data_structures
    __check_if_finML_optimal_entry_exists_and_load = _finml_hooks.check_if_finML_optimal_entry_exists_and_load

    # -- signal engine: walk, per-pair state, live step, trade store (_signal.py) --
    __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor = (
        _signal.get_positions_from_rolling_cube
    )
    __intialize_pairs_trading_data_structures_factor_specific_data_structures = _signal.intialize_pair_state
    __populate_rolling_window_matrix = _signal.populate_rolling_window_matrix
    __get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor = (
        _signal.get_positions_array_from_rolling_matrix
    )
    __get_hedge_ratio_from_johansen = _signal.get_hedge_ratio_from_johansen
    __get_halflife_from_spread = _signal.get_halflife_from_spread
    __get_log_transform_close_array = _signal.get_log_transform_close_array
    __get_train_test_split_for_finml_trades = _signal.get_train_test_split_for_finml_trades
    __preprocess_train_trades_store_df_for_finML = _signal.preprocess_train_trades_store_df_for_finML

    # -- backtest accounting of a row range into FactorResults (_accounting.py) --
    __get_results_from_positions_matrix = _accounting.get_results_from_positions_matrix
    __get_results_from_positions_and_equity = _accounting.get_results_from_positions_and_equity
    __get_current_scaled_positions_market_value_array_at_this_timestep = (
        _accounting.get_current_scaled_positions_market_value_array_at_this_timestep
    )
    __get_correct_equity_after_pnl_change = _accounting.get_correct_equity_after_pnl_change
    __get_commissions_and_slippage_from_change_in_positions = (
        _accounting.get_commissions_and_slippage_from_change_in_positions
    )
    __get_results_after_commissions_and_slippage = _accounting.get_results_after_commissions_and_slippage

    # -- fitting, simulation run, best-parameter backtest, erase (_fitting.py) --
    fit = _fitting.fit
    __fit_single_instance = _fitting.fit_single_instance
    get_full_backtest_results = _fitting.get_full_backtest_results
    erase_fit_memory = _fitting.erase_fit_memory
    __run_pairs_trading_serial_cointegration_factor = _fitting.run_pairs_trading_serial_cointegration_factor
    __get_trial_params_for_pairs_trading_serial_cointegration_factor = _fitting.get_trial_params
    __get_train_test_split = _fitting.get_train_test_split

    # -- live use: prediction and appending bars (_live.py) --
    predict = _live.predict
    update = _live.update

    # -- the run's trade tables, built from its split when first read (_trade_tables.py) --
    _finml_train_trades_store_df = _trade_tables.TradeTableField(0)
    _finml_test_trades_store_df = _trade_tables.TradeTableField(1)
