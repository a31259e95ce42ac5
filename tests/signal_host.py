"""A stand-in for the factor with just the fields the signal engine reads.

Lets the engine's walk be compared with the oracle on generated arrays
without constructing a full factor (no cleaning, no accounting).
"""

import numpy as np

from tarnwick._common.private_names import expose_private_methods
from tarnwick.factors.technical import _signal
from tarnwick.synthetic import make_ohlcv_frame


@expose_private_methods
class SignalHost:
    __intialize_pairs_trading_data_structures_factor_specific_data_structures = _signal.intialize_pair_state
    __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor = (
        _signal.get_positions_from_rolling_cube)
    __populate_rolling_window_matrix = _signal.populate_rolling_window_matrix
    __get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor = (
        _signal.get_positions_array_from_rolling_matrix)
    __get_train_test_split_for_finml_trades = _signal.get_train_test_split_for_finml_trades
    __preprocess_train_trades_store_df_for_finML = _signal.preprocess_train_trades_store_df_for_finML

    def __init__(self, frame, bars_per_trading_day=1, finML_calverett=None, finML_optimal_entry_model=None,
                 fit_finML=False, finML_optimal_entry_ready=False):
        self._data_matrix = np.ascontiguousarray(frame.to_numpy(dtype=np.float64))
        self._data_column_names_array = np.asarray(frame.columns, dtype=object)
        self._data_datetime_array = frame.index.tz_convert(None).to_numpy(dtype="datetime64[ns]")
        self._securities_names_list = [c[: -len("_close")] for c in frame.columns if c.endswith("_close")]
        self._datetime_length = len(frame)
        self._number_of_securities = len(self._securities_names_list)
        self._securities_and_position_index_dict = {s: i for i, s in enumerate(self._securities_names_list)}
        self._NEW_SPREAD_UPDATE_INTERVAL = bars_per_trading_day
        self._JOHANSEN_RESAMPLING_INTERVAL = bars_per_trading_day
        self._TRIPLE_BARRIER_UPDATE_INTERVAL = bars_per_trading_day
        self._MAX_ZSCORE_ROLLING_WINDOW = int(0.5 * len(frame))
        self._MINIMUM_SIZE_OF_ROLLING_WINDOW = 30
        self._raw_positions_matrix_array = np.zeros((len(frame), self._number_of_securities))
        self._current_positions_array = np.zeros(self._number_of_securities)
        self._finML_calverett = finML_calverett
        self._finML_optimal_entry_model = finML_optimal_entry_model
        self._fit_finML = fit_finML
        self._finML_optimal_entry_ready = finML_optimal_entry_ready
        self._finml_trades_count = 0
        self._finml_trades_store_dict = {}
        self._current_time = None
        self._pairs_of_securities_list = None
        self._pairs_walk_state = None

    def walk(self, params):
        return getattr(self, "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor")(
            params, self._data_matrix, params["size_of_rolling_windows"])


def host_and_frame(n_securities=4, n_bars=300, n_cointegrated_pairs=2, seed=0, resolution_in_mins=1440, **kwargs):
    frame = make_ohlcv_frame(n_securities=n_securities, n_bars=n_bars, resolution_in_mins=resolution_in_mins,
                             n_cointegrated_pairs=n_cointegrated_pairs, seed=seed)
    return SignalHost(frame, **kwargs), frame
