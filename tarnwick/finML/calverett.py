"""Feature engineering and sample weights for meta-labelling.

`FeatureEngineer` turns one pair's rolling window into the 126 indicator
features of a candidate entry; `SampleWeights` weights overlapping trades by
their impact and average uniqueness.
"""

import numpy as np
import pandas as pd  # noqa: F401  (bound in the module's public namespace)
from talib.abstract import *  # noqa: F401,F403  (indicators are looked up here by name at call time)

from tarnwick._common.binder import Param, exact, incorrect_type, signature
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.pickling import refuses_pickling
from tarnwick.finML import _indicator_features, _sample_uniqueness, _window_synthesis

logger = configure_package_logging()

# The one default of fit_transform's impacts: no impacts. Shared by every call
# that omits them, never written to.
_NO_IMPACTS = np.empty(0, dtype=np.float64)


def _numpy_array_or_none(name, value):
    if value is not None and not isinstance(value, np.ndarray):
        raise incorrect_type(name, "numpy.ndarray", value)
    return value


def _window_matrix_or_none(name, value):
    value = _numpy_array_or_none(name, value)
    if value is not None and (value.ndim != 2 or value.dtype != np.float64):
        raise ValueError(
            "%s must be a two-dimensional float64 array, not %d-dimensional %s" % (name, value.ndim, value.dtype)
        )
    return value


_TIME_PARAMS = (
    Param("complete_datetime_indices_array", _numpy_array_or_none),
    Param("training_samples_start_datetime_array", _numpy_array_or_none),
    Param("training_samples_end_datetime_array", _numpy_array_or_none),
)


@refuses_pickling
class SampleWeights:
    """Sample weights of overlapping labelled samples from their average uniqueness."""

    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    @signature(*_TIME_PARAMS, Param("training_samples_impact_array", _numpy_array_or_none, _NO_IMPACTS))
    def fit_transform(self, complete_datetime_indices_array, training_samples_start_datetime_array,
                      training_samples_end_datetime_array, training_samples_impact_array):
        """Weights that sum to the number of samples.

        Args:
            np.ndarray complete_datetime_indices_array: every bar time, ascending
            np.ndarray training_samples_start_datetime_array: each sample's start time
            np.ndarray training_samples_end_datetime_array: each sample's end time (at least as many as starts)
            np.ndarray training_samples_impact_array: each sample's impact, one for all, or empty for none

        Returns:
            np.ndarray sample_weights_array: |impact| / uniqueness (uniqueness alone without impacts),
            normalised to sum to the number of samples
        """
        uniqueness_weights_array = self.get_sample_uniqueness_weights(
            complete_datetime_indices_array, training_samples_start_datetime_array,
            training_samples_end_datetime_array,
        )
        if len(training_samples_impact_array) not in (0, 1, len(uniqueness_weights_array)):
            raise ValueError(
                "training_samples_impact_array holds %d impacts for %d samples "
                "(training_samples_start_datetime_array); give one impact per sample, one for all, or none"
                % (len(training_samples_impact_array), len(uniqueness_weights_array))
            )
        if len(training_samples_impact_array) > 0:
            # A rare trade with a large move is worth more, so the impact is
            # divided (not multiplied) by the uniqueness.
            impact_weighted_array = np.abs(training_samples_impact_array) / uniqueness_weights_array
            sample_weights_array = (
                impact_weighted_array / np.sum(impact_weighted_array) * impact_weighted_array.shape[0]
            )
        else:
            sample_weights_array = (
                uniqueness_weights_array / np.sum(uniqueness_weights_array) * uniqueness_weights_array.shape[0]
            )
        if sample_weights_array.ndim != 1:
            raise ValueError(
                "training_samples_impact_array must be one-dimensional (sample weights came out %d-dimensional)"
                % sample_weights_array.ndim
            )
        return np.asarray(sample_weights_array, dtype=np.float64)

    @signature(*_TIME_PARAMS)
    def get_sample_uniqueness_weights(self, complete_datetime_indices_array, training_samples_start_datetime_array,
                                      training_samples_end_datetime_array):
        """Each sample's average uniqueness: the mean, over the bars of its span
        (start and end included), of 1 / the number of samples covering the bar.

        Returns:
            np.ndarray uniqueness_weights_array: float64, one per start, in (0, 1]
        """
        return _sample_uniqueness.average_uniqueness(
            complete_datetime_indices_array, training_samples_start_datetime_array,
            training_samples_end_datetime_array,
        )


def _check_window_shape(data_column_names_array, rolling_window_matrix_array):
    rows, columns = rolling_window_matrix_array.shape
    if not _indicator_features.FEWEST_WINDOW_ROWS <= rows <= _indicator_features.MOST_WINDOW_ROWS:
        raise ValueError(
            "rolling_window_matrix_array holds %d rows, but its indicators need %d to %d: the short period (a "
            "fifth of the rows) must be at least %d and the long period (four fifths) at most %d"
            % (rows, _indicator_features.FEWEST_WINDOW_ROWS, _indicator_features.MOST_WINDOW_ROWS,
               _indicator_features.SMALLEST_LIBRARY_PERIOD, _indicator_features.LARGEST_LIBRARY_PERIOD)
        )
    if len(data_column_names_array) > columns:
        raise ValueError(
            "data_column_names_array holds %d names but rolling_window_matrix_array only %d columns; "
            "each name labels the column at its position" % (len(data_column_names_array), columns)
        )


@refuses_pickling
class FeatureEngineer:
    """The 126 indicator features of a pair's candidate entry."""

    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    @signature(
        Param("pair_of_security", exact(tuple)),
        Param("pair_hedge_ratios", exact(tuple)),
        Param("data_column_names_array", _numpy_array_or_none),
        Param("rolling_window_matrix_array", _window_matrix_or_none),
    )
    def generate_features_for_pair_spreads(self, pair_of_security, pair_hedge_ratios, data_column_names_array,
                                           rolling_window_matrix_array):
        """Indicator features of the pair's spread and of the basket of all other
        securities, each the indicator's value at the window's last bar.

        Args:
            Tuple[str, str] pair_of_security: the pair's two securities
            Tuple[float, float] pair_hedge_ratios: their hedge ratios, in the same order
            np.ndarray data_column_names_array: the OHLCV column names, five per security (at least four securities)
            np.ndarray rolling_window_matrix_array: float64, one row per bar (oldest first), one column per name

        Returns:
            Dict[str, float] features_for_pair_spreads: 126 values under their fixed names, in their fixed
            order; NaN and inf as TA-Lib returns them (an indicator still warming up gives NaN)
        """
        for name, value in (("data_column_names_array", data_column_names_array),
                            ("rolling_window_matrix_array", rolling_window_matrix_array)):
            if value is None:
                raise TypeError("%s is None; features need the window's column names and rows" % name)
        if rolling_window_matrix_array.shape[0] == 0:
            raise ValueError("rolling_window_matrix_array holds no rows")
        _check_window_shape(data_column_names_array, rolling_window_matrix_array)
        columns = _window_synthesis.WindowColumns(data_column_names_array, rolling_window_matrix_array)
        spread_series = _window_synthesis.engineer_spread_ohclv(pair_of_security, pair_hedge_ratios, columns)
        all_other_securities = _window_synthesis.other_securities(pair_of_security, data_column_names_array)
        all_other_series = _window_synthesis.engineer_all_other_ohclv(all_other_securities, columns)
        inputs = {
            _indicator_features.SPREAD_SIDE: dict(zip(_window_synthesis.OHCLV_FIELDS, spread_series)),
            _indicator_features.ALL_OTHERS_SIDE: dict(zip(_window_synthesis.OHCLV_FIELDS, all_other_series)),
        }
        size_of_array = len(all_other_series[0])
        periods = _indicator_features.window_periods(size_of_array)
        last_index = size_of_array - 1
        # Looked up at call time, so an indicator rebound in this module is used.
        namespace = globals()
        features = {}
        for key, function_name, side, keywords in _indicator_features.FEATURE_CALLS:
            kwargs = {keyword: periods[period] for keyword, period in keywords}
            features[key] = namespace[function_name](inputs[side], **kwargs)[last_index]
        return features
