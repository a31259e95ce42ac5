"""Feature engineering and sample weights for meta-labelling.

`FeatureEngineer` turns one pair's rolling window into the 126 indicator
features of a candidate entry; `SampleWeights` weights overlapping trades by
their impact and average uniqueness.
"""

import numpy as np
import pandas as pd  # noqa: F401  (bound in the module's public namespace)
from talib.abstract import *  # noqa: F401,F403  (indicators are looked up here by name at call time)

from tarnwick._common.binder import Param, incorrect_type, signature
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.pickling import refuses_pickling
from tarnwick.finML import _sample_uniqueness

logger = configure_package_logging()

# The one default of fit_transform's impacts: no impacts. Shared by every call
# that omits them, never written to.
_NO_IMPACTS = np.empty(0, dtype=np.float64)


def _numpy_array_or_none(name, value):
    if value is not None and not isinstance(value, np.ndarray):
        raise incorrect_type(name, "numpy.ndarray", value)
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
