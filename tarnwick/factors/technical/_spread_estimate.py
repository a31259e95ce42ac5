"""The per-security proportional bid-ask spread estimate that slippage is
charged on, from the factor's cleaned bars."""

import logging

import numpy as np
import pandas as pd

from tarnwick._common.whole_changes import entered_whole
from tarnwick.factors.technical._cleaning import resample_bars
from tarnwick.factors.technical._construction import security_column_positions
from tarnwick.factors.technical._data_structures import owned_float_matrix

logger = logging.getLogger(" ")


def estimate_proportional_spread_for_slippage(
    self, cleaned_dataframe, trading_hours, trades_only_on_weekdays, securities_names_list, number_of_securities
):
    """Proportional bid-ask spread of each security, in ``securities_names_list`` order.

    The close-high-low estimator of Abdi and Ranaldo (2017), "A Simple
    Estimation of Bid-Ask Spreads from Daily Close, High, and Low Prices",
    Review of Financial Studies 30(12), eq. (9) averaged over the sample:
    s = 2 sqrt(mean((c_d - eta_d) (c_d - eta_{d+1}))), with c the log close and
    eta the log mid-range of day d. The days are the local calendar days of the
    given (already filtered) bars. Where the mean is negative or fewer than two
    days are available the estimate is 0.0, with a warning.
    """
    estimated_proportional_slippage_array = np.zeros(number_of_securities, dtype=np.float64)
    daily = resample_bars(cleaned_dataframe, "D", keep_empty_bins=False)

    def log_prices(suffix):
        positions = security_column_positions(daily.columns, securities_names_list, suffix)
        with entered_whole(np.errstate(divide="ignore", invalid="ignore")):
            return np.log(owned_float_matrix(daily.iloc[:, positions]))

    daily_lg_close_prices = _forward_fill_invalid(log_prices("_close"))
    daily_lg_mid_prices = 0.5 * _forward_fill_invalid(log_prices("_high") + log_prices("_low"))
    # After the forward fill only leading days can be missing, so the days
    # present in both series are consecutive.
    present = ~(np.isnan(daily_lg_close_prices) | np.isnan(daily_lg_mid_prices))
    both_days_present = present[:-1] & present[1:]
    products = (daily_lg_close_prices[:-1] - daily_lg_mid_prices[:-1]) * (
        daily_lg_close_prices[:-1] - daily_lg_mid_prices[1:]
    )
    for j, name in enumerate(securities_names_list[:number_of_securities]):
        security_products = products[both_days_present[:, j], j]
        if security_products.size == 0:
            logger.warning(
                "Proportional spread estimate of %s set to 0.0: fewer than two daily bars", name
            )
            continue
        mean_product = security_products.mean()
        if not mean_product >= 0.0 or not np.isfinite(mean_product):
            logger.warning(
                "Proportional spread estimate of %s set to 0.0: the estimator's mean is negative (%r)",
                name,
                float(mean_product),
            )
            continue
        estimated_proportional_slippage_array[j] = 2.0 * np.sqrt(mean_product)
    return estimated_proportional_slippage_array


def _forward_fill_invalid(matrix):
    """Infinities and NaN take the previous day's value, column by column."""
    matrix = np.where(np.isfinite(matrix), matrix, np.nan)
    return pd.DataFrame(matrix).ffill().to_numpy()
