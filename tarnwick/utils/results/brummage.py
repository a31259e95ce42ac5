"""Results of one backtest run of the pairs factor: tables, objective scores, reports."""

import operator

import numpy as np
import pandas as pd
import empyrical
import yfinance as yf
import seaborn as sns
from tabulate import tabulate
import matplotlib.pyplot as plt
from sklearn.utils import resample as bootstrapping_resample  # noqa: F401  (reference formulation)

from tarnwick._common.binder import incorrect_type
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.nullable_fields import NullableField, slot_names
from tarnwick._common.pickling import refuses_pickling
from tarnwick._common.private_names import expose_private_methods

logger = configure_package_logging()

# Process-wide plot settings, made once when the module is imported.
sns.set_style("darkgrid")
plt.rcParams["figure.figsize"] = (14, 8)

_CONSTRUCTOR_NAME = "__cinit__"

# The sixteen constructor values, in the order the accounting hands them over.
_KEYWORDS = (
    "starting_equity",
    "securities_names_list",
    "datetime_length",
    "datetime_array",
    "positions_matrix_array",
    "positions_market_value_matrix_array",
    "change_in_positions_matrix_array",
    "change_in_positions_market_value_matrix_array",
    "securities_pnl_matrix_array",
    "commissions_matrix_array",
    "slippage_matrix_array",
    "securities_pnl_after_transaction_costs_matrix_array",
    "total_pnl_after_transaction_costs_array",
    "equity_value_array",
    "returns_after_transaction_costs_array",
    "cumprod_returns_after_transaction_costs_array",
)
# Float arrays and the number of dimensions each must have.
_FLOAT_ARRAY_DIMENSIONS = tuple((name, 2) for name in _KEYWORDS[4:12]) + tuple(
    (name, 1) for name in _KEYWORDS[12:]
)

_TABLE_ATTRIBUTES = (
    "positions_matrix_df",
    "positions_market_value_matrix_df",
    "change_in_positions_matrix_df",
    "change_in_positions_market_value_matrix_df",
    "securities_pnl_matrix_df",
    "commissions_matrix_df",
    "slippage_matrix_df",
    "securities_pnl_after_transaction_costs_matrix_df",
    "total_pnl_after_transaction_costs_series",
    "equity_value_series",
    "returns_after_transaction_costs_series",
    "cumprod_returns_after_transaction_costs_series",
)
_TEST_TABLE_ATTRIBUTES = tuple("test_" + name for name in _TABLE_ATTRIBUTES)
_PUBLIC_ATTRIBUTES = (
    _TABLE_ATTRIBUTES + ("full_results_df",) + _TEST_TABLE_ATTRIBUTES + ("test_full_results_df",)
)

# Buffer format characters as the compiled releases described them in errors.
_FORMAT_DESCRIPTIONS = {
    "?": "'bool'",
    "c": "'char'",
    "b": "'signed char'",
    "B": "'unsigned char'",
    "h": "'short'",
    "H": "'unsigned short'",
    "i": "'int'",
    "I": "'unsigned int'",
    "l": "'long'",
    "L": "'unsigned long'",
    "q": "'long long'",
    "Q": "'unsigned long long'",
    "e": "'half'",
    "f": "'float'",
    "d": "'double'",
    "g": "'long double'",
    "Zf": "'complex float'",
    "Zd": "'complex double'",
    "Zg": "'complex long double'",
    "O": "Python object",
}


def _count_error(how, expected, given):
    return TypeError(
        "%.200s() takes %.8s %d positional argument%.1s (%d given)"
        % (_CONSTRUCTOR_NAME, how, expected, "" if expected == 1 else "s", given)
    )


def _bind_constructor_values(args, kwargs):
    """The sixteen values in keyword-set order, with the compiled releases' errors."""
    n = len(_KEYWORDS)
    if len(args) > n or (not kwargs and len(args) != n):
        raise _count_error("exactly", n, len(args))
    values = list(args)
    remaining = dict(kwargs)
    # A missing value is reported before unknown or repeated keywords, counting
    # the values that precede it.
    for position in range(len(args), n):
        keyword = _KEYWORDS[position]
        if keyword not in remaining:
            raise _count_error("exactly", n, position)
        values.append(remaining.pop(keyword))
    for keyword in remaining:
        if not isinstance(keyword, str):
            raise TypeError("%s() keywords must be strings" % _CONSTRUCTOR_NAME)
        if keyword in _KEYWORDS:
            raise TypeError(
                "%s() got multiple values for keyword argument '%s'" % (_CONSTRUCTOR_NAME, keyword)
            )
        raise TypeError("%s() got an unexpected keyword argument '%s'" % (_CONSTRUCTOR_NAME, keyword))
    return values


def _as_float(value):
    # float() gives the interpreter's own message for a value that is no real number;
    # strings are no real numbers here even though float() would parse them.
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("must be real number, not %.200s" % type(value).__name__)
    return float(value)


def _as_index(value):
    result = operator.index(value)
    if not -(2**63) <= result < 2**63:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return result


def _describe_format(array):
    # memoryview refuses types without a buffer (datetime64) with numpy's own error.
    fmt = memoryview(array).format.lstrip("@=<>!")
    return _FORMAT_DESCRIPTIONS.get(fmt, "unparseable format string")


def _check_float_array(name, array, ndim):
    if array is None:
        return
    if array.ndim != ndim:
        raise ValueError(
            "Buffer has wrong number of dimensions (expected %d, got %d)" % (ndim, array.ndim)
        )
    if array.dtype != np.float64 or not array.dtype.isnative:
        description = _describe_format(array)
        raise ValueError(
            "Buffer dtype mismatch, expected %s%s%s but got %s" % ("'", "float64_t", "'", description)
        )


@expose_private_methods
@refuses_pickling
class FactorResults:
    """Implements the FactorResults of a single run"""

    __slots__ = (
        "_BOOTSTRAPPING_ROUNDS",
        "_starting_equity",
        "_securities_names_list",
        "_datetime_length",
        "_datetime_array",
        "_positions_matrix_array",
        "_positions_market_value_matrix_array",
        "_change_in_positions_matrix_array",
        "_change_in_positions_market_value_matrix_array",
        "_securities_pnl_matrix_array",
        "_commissions_matrix_array",
        "_slippage_matrix_array",
        "_securities_pnl_after_transaction_costs_matrix_array",
        "_total_pnl_after_transaction_costs_array",
        "_equity_value_array",
        "_returns_after_transaction_costs_array",
        "_cumprod_returns_after_transaction_costs_array",
    ) + slot_names(*_PUBLIC_ATTRIBUTES)

    available_objectives = [
        "latest_cumprod_returns",
        "annual_sharpe_ratio",
        "activity_weighted_annual_sharpe_ratio",
        "daily_sharpe_ratio",
        "activity_weighted_daily_sharpe_ratio",
        "annual_sortino_ratio",
        "median_boostrapped_cumprod_returns",
        "25_percentile_boostrapped_cumprod_returns",
        "stability_weighted_median_bootstrapped_cumprod_returns",
        "stability_weighted_25_percentile_bootstrapped_cumprod_returns",
        "activity_weighted_annual_sharpe_from_median_bootstrapped_returns",
        "activity_weighted_annual_sharpe_from_25_bootstrapped_returns",
        "stability_activity_weighted_annual_sharpe_from_median_bootstrapped_returns",
        "stability_activity_weighted_annual_sharpe_from_25_bootstrapped_returns",
    ]

    positions_matrix_df = NullableField()
    positions_market_value_matrix_df = NullableField()
    change_in_positions_matrix_df = NullableField()
    change_in_positions_market_value_matrix_df = NullableField()
    securities_pnl_matrix_df = NullableField()
    commissions_matrix_df = NullableField()
    slippage_matrix_df = NullableField()
    securities_pnl_after_transaction_costs_matrix_df = NullableField()
    total_pnl_after_transaction_costs_series = NullableField()
    equity_value_series = NullableField()
    returns_after_transaction_costs_series = NullableField()
    cumprod_returns_after_transaction_costs_series = NullableField()
    full_results_df = NullableField()
    test_positions_matrix_df = NullableField()
    test_positions_market_value_matrix_df = NullableField()
    test_change_in_positions_matrix_df = NullableField()
    test_change_in_positions_market_value_matrix_df = NullableField()
    test_securities_pnl_matrix_df = NullableField()
    test_commissions_matrix_df = NullableField()
    test_slippage_matrix_df = NullableField()
    test_securities_pnl_after_transaction_costs_matrix_df = NullableField()
    test_total_pnl_after_transaction_costs_series = NullableField()
    test_equity_value_series = NullableField()
    test_returns_after_transaction_costs_series = NullableField()
    test_cumprod_returns_after_transaction_costs_series = NullableField()
    test_full_results_df = NullableField()

    def __init__(self, *args, **kwargs):
        values = _bind_constructor_values(args, kwargs)
        starting_equity = _as_float(values[0])
        datetime_length = _as_index(values[2])
        securities_names_list = values[1]
        if securities_names_list is not None and type(securities_names_list) is not list:
            raise incorrect_type("securities_names_list", "list", securities_names_list)
        for name, value in zip(_KEYWORDS[3:], values[3:]):
            if value is not None and not isinstance(value, np.ndarray):
                raise incorrect_type(name, "numpy.ndarray", value)
        arrays = dict(zip(_KEYWORDS[4:], values[4:]))
        for name, ndim in _FLOAT_ARRAY_DIMENSIONS:
            _check_float_array(name, arrays[name], ndim)

        # The arrays stay shared with the caller: nothing is copied, and nothing
        # is computed until a method asks for it (optimisation trials score once).
        self._BOOTSTRAPPING_ROUNDS = 10000
        self._starting_equity = starting_equity
        self._securities_names_list = securities_names_list
        self._datetime_length = datetime_length
        self._datetime_array = values[3]
        self._positions_matrix_array = arrays["positions_matrix_array"]
        self._positions_market_value_matrix_array = arrays["positions_market_value_matrix_array"]
        self._change_in_positions_matrix_array = arrays["change_in_positions_matrix_array"]
        self._change_in_positions_market_value_matrix_array = arrays[
            "change_in_positions_market_value_matrix_array"
        ]
        self._securities_pnl_matrix_array = arrays["securities_pnl_matrix_array"]
        self._commissions_matrix_array = arrays["commissions_matrix_array"]
        self._slippage_matrix_array = arrays["slippage_matrix_array"]
        self._securities_pnl_after_transaction_costs_matrix_array = arrays[
            "securities_pnl_after_transaction_costs_matrix_array"
        ]
        self._total_pnl_after_transaction_costs_array = arrays["total_pnl_after_transaction_costs_array"]
        self._equity_value_array = arrays["equity_value_array"]
        self._returns_after_transaction_costs_array = arrays["returns_after_transaction_costs_array"]
        self._cumprod_returns_after_transaction_costs_array = arrays[
            "cumprod_returns_after_transaction_costs_array"
        ]
        for attribute in _PUBLIC_ATTRIBUTES:
            setattr(self, attribute, None)
        self.test_full_results_df = pd.DataFrame({})
