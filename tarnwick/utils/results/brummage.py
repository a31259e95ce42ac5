"""Results of one backtest run of the pairs factor: tables, objective scores, reports."""

import operator

import numpy as np
import pandas as pd

from tarnwick._common.engine import _engine
from tarnwick._common.binder import Param, bind_arguments, exact, incorrect_type, signature
from tarnwick._common.lazy_names import bound_name, lazy_names
from tarnwick._common.logs import configure_package_logging
from tarnwick._common.nullable_fields import NullableField, slot_names
from tarnwick._common.pickling import refuses_pickling
from tarnwick._common.private_names import expose_private_methods
from tarnwick._common.swallowed_errors import report_swallowed_error
from tarnwick._common.threads import thread_count
from tarnwick._common.whole_changes import entered_whole
from tarnwick.utils.results._plot_style import apply_plot_settings
from tarnwick.utils.results._benchmark import (  # noqa: F401  (names kept here for their callers)
    BENCHMARK_TICKER, _benchmark_close_series, _empty_close_series, download_benchmark_close)

logger = configure_package_logging()


# Process-wide plot settings, for every figure drawn after the import; a
# style the user sets afterwards wins.
apply_plot_settings()


def _pyplot_with_its_backend():
    """pyplot, with the backend module that its first figure would import
    loaded now: the first read of ``plt`` holds Ctrl-C over its imports (see
    ``lazy_names``), and a figure drawn after it imports nothing more. A
    backend module that cannot be imported (``MPLBACKEND`` naming a missing
    one) is left to matplotlib, which refuses it at the first figure."""
    import matplotlib
    import matplotlib.pyplot as plt
    from matplotlib.backends import backend_registry

    try:
        backend_registry.load_backend_module(matplotlib.get_backend())
    except ImportError:
        pass
    return plt


# Libraries of the results tables, the plots and the benchmark fetch: a trial
# reads empyrical alone, so each is imported when first read.
__getattr__, __dir__ = lazy_names(__name__, {
    "empyrical": "empyrical",
    "yf": "yfinance",  # the module binds it; the benchmark fetch uses it
    "sns": "seaborn",
    "plt": _pyplot_with_its_backend,
    "tabulate": "tabulate:tabulate",
    "bootstrapping_resample": "sklearn.utils:resample",  # the engine reproduces its draws
})

_CONSTRUCTOR_NAME = "__cinit__"

# The twelve arrays of a run's accounting, in the order of their keywords.
RESULT_ARRAY_KEYWORDS = (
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
# The sixteen constructor values, in the order the accounting hands them over.
_KEYWORDS = ("starting_equity", "securities_names_list", "datetime_length", "datetime_array") + RESULT_ARRAY_KEYWORDS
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


# Every constructor value is required and may be given by keyword.
_CONSTRUCTOR_PARAMS = tuple(Param(keyword) for keyword in _KEYWORDS)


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


NO_BARS = "These results hold no bars, so there are no results to report"
NOT_RESULTS = "register_test_set_results() needs the FactorResults of the test set, got %.200s"

_DEFAULT_OBJECTIVE = "stability_weighted_median_bootstrapped_cumprod_returns"
_OBJECTIVE_ERROR_CONTEXT = "tarnwick.utils.results.brummage.FactorResults.get_objective_score"
# The objective names the system accepts, in their fixed order ("boostrapped"
# is part of two names).
_OBJECTIVE_NAMES = (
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
)
# Every "25" objective scores the median path, exactly like its median twin.
_BOOTSTRAPPED_OBJECTIVES = frozenset(_OBJECTIVE_NAMES[6:])
_BOOTSTRAP_RETURN_OBJECTIVES = frozenset(_OBJECTIVE_NAMES[6:8])
_STABILITY_WEIGHTED_BOOTSTRAP_RETURN_OBJECTIVES = frozenset(_OBJECTIVE_NAMES[8:10])
_BOOTSTRAP_SHARPE_OBJECTIVES = frozenset(_OBJECTIVE_NAMES[10:12])
_PNL_SERIES_NAME = "total_pnl_after_transaction_costs_series"
# Round k of the bootstrap draws resample(returns, random_state=69 + k).
_FIRST_BOOTSTRAP_SEED = 69


def _quiet_division():
    return entered_whole(np.errstate(divide="ignore", invalid="ignore"))


def _element(array, position):
    """array[position] without wrapping around: a negative position is an error."""
    if not 0 <= position < len(array):
        raise IndexError("index %d is out of bounds for length %d" % (position, len(array)))
    return array[position]


def _first(paths):
    if len(paths) == 0:
        raise IndexError("no bootstrapped path was selected")
    return paths[0]


def _activity(returns):
    days_with_non_zero_returns = np.asarray(returns) != 0
    return np.sum(days_with_non_zero_returns) / np.float64(len(days_with_non_zero_returns))


def _rounded(value):
    return round(float(value), 5)


def _whole(value):
    # A NaN or infinite total (NaN P&L) is shown as NaN instead of failing the table.
    value = float(value)
    return int(value) if np.isfinite(value) else np.nan


def _join_on_keys(table, other):
    """Columns of ``other`` to the right; only result keys present in both stay."""
    return table.merge(other, how="inner", right_index=True, left_index=True)


def _on_days(curve, days):
    """``curve`` on ``days``; a day without a return (0/0 day) keeps the previous value."""
    return curve.reindex(days).ffill().values


def _curve_from_one(cumprod_series, days):
    """The equity curve on ``days``, 1.0 on the first: returns start on the second day."""
    return np.concatenate(([1.0], _on_days(cumprod_series, days[1:])))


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

    available_objectives = list(_OBJECTIVE_NAMES)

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
        values = bind_arguments(_CONSTRUCTOR_NAME, _CONSTRUCTOR_PARAMS, args, kwargs)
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

    # ------------------------------------------------------------------ objectives

    @signature(Param("objective", exact(str), _DEFAULT_OBJECTIVE))
    def get_objective_score(self, objective):
        """Turns the raw statistics of this run, quickly, into the objective score returned to Optuna

        Args:
            str objective: Name of the objective, one of available_objectives

        Returns:
            float objective_score: The score of the objective, always a float
        """
        try:
            return float(getattr(self, "__compute_objective")(objective))
        except Exception as error:  # the optimiser must always get a number back
            report_swallowed_error(error, _OBJECTIVE_ERROR_CONTEXT)
            return 0.0

    def __compute_objective(self, objective):
        available_objectives = self.available_objectives
        if available_objectives is not None and type(available_objectives) is not list:
            raise TypeError("Expected %.16s, got %.200s" % ("list", type(available_objectives).__name__))
        if objective not in available_objectives:
            raise Exception("Objective specified is not available")

        if objective == "latest_cumprod_returns":
            return _element(self._cumprod_returns_after_transaction_costs_array, self._datetime_length - 2)

        _, _, daily_returns_series, _ = getattr(self, "__own_daily_series")()
        empyrical = bound_name(__name__, "empyrical")

        if objective == "annual_sortino_ratio":
            with _quiet_division():
                sortino = empyrical.sortino_ratio(daily_returns_series)
            return 0.0 if np.isnan(sortino) else sortino
        if objective == "annual_sharpe_ratio":
            with _quiet_division():
                sharpe_ratio = empyrical.sharpe_ratio(daily_returns_series)
            return 0.0 if np.isnan(sharpe_ratio) else sharpe_ratio
        if objective == "activity_weighted_annual_sharpe_ratio":
            with _quiet_division():
                sharpe_ratio = empyrical.sharpe_ratio(daily_returns_series)
                activity_weighted_sharpe = sharpe_ratio * _activity(daily_returns_series)
            return 0.0 if np.isnan(sharpe_ratio) else activity_weighted_sharpe
        if objective == "daily_sharpe_ratio":
            if np.isclose(np.std(daily_returns_series), 0):
                return 0.0
            return np.mean(daily_returns_series) / np.std(daily_returns_series)
        if objective == "activity_weighted_daily_sharpe_ratio":
            if np.std(daily_returns_series) == 0:
                return 0.0
            daily_sharpe = np.mean(daily_returns_series) / np.std(daily_returns_series)
            return _activity(daily_returns_series) * daily_sharpe

        if objective not in _BOOTSTRAPPED_OBJECTIVES:
            return 0.0  # a name added to a changed list of objectives scores nothing

        # The bootstrap gets the returns actually present: days dropped as 0/0
        # after a day that ended at zero equity make them fewer than the days - 1.
        percentiles_and_bootstrapped_daily_returns_list, percentiles_and_bootstrapped_cumprod_daily_returns_list = (
            getattr(self, "__get_bootstrapped_cumprod_daily_returns")(
                len(daily_returns_series), daily_returns_series, [50]
            )
        )
        if objective in _BOOTSTRAP_RETURN_OBJECTIVES or objective in _STABILITY_WEIGHTED_BOOTSTRAP_RETURN_OBJECTIVES:
            path = _first(percentiles_and_bootstrapped_cumprod_daily_returns_list)
            bootstrap_final_pct = _element(path, len(path) - 1)
            if objective in _BOOTSTRAP_RETURN_OBJECTIVES:
                return bootstrap_final_pct - 1
            with _quiet_division():
                stability_of_returns = empyrical.stability_of_timeseries(daily_returns_series)
            objective_function = (bootstrap_final_pct - 1) * stability_of_returns
            return -1.0 if np.isnan(objective_function) else objective_function

        bootstrapped_daily_returns_series = pd.Series(
            _first(percentiles_and_bootstrapped_daily_returns_list), index=daily_returns_series.index
        )
        with _quiet_division():
            activity_weighted_sharpe = empyrical.sharpe_ratio(bootstrapped_daily_returns_series) * _activity(
                bootstrapped_daily_returns_series.values
            )
            if objective in _BOOTSTRAP_SHARPE_OBJECTIVES:
                score = activity_weighted_sharpe
            else:
                score = activity_weighted_sharpe * empyrical.stability_of_timeseries(bootstrapped_daily_returns_series)
        return 0.0 if np.isnan(score) else score

    # ------------------------------------------------------------ calendar days

    def __get_daily_returns_series_and_length(self, starting_equity, total_pnl_after_transaction_costs_array,
                                              datetime_array):
        if not isinstance(total_pnl_after_transaction_costs_array, np.ndarray):
            raise incorrect_type("total_pnl_after_transaction_costs_array", "numpy.ndarray",
                                 total_pnl_after_transaction_costs_array)
        _check_float_array("total_pnl_after_transaction_costs_array", total_pnl_after_transaction_costs_array, 1)
        if not isinstance(datetime_array, np.ndarray):
            raise incorrect_type("datetime_array", "numpy.ndarray", datetime_array)

        total_pnl_after_transaction_costs_series = pd.Series(
            total_pnl_after_transaction_costs_array, index=datetime_array, name=_PNL_SERIES_NAME
        )
        # Calendar days, midnight to midnight; days without bars sum to 0.
        daily_total_pnl_after_transaction_costs_series = total_pnl_after_transaction_costs_series.resample("1D").sum()
        daily_equity_series = daily_total_pnl_after_transaction_costs_series.cumsum() + starting_equity
        # A 0/0 day (no P&L after a day ending at zero equity) is dropped; a
        # non-zero P&L after such a day divides by zero and becomes a return of 0.
        daily_returns_series = (
            (daily_total_pnl_after_transaction_costs_series / daily_equity_series.shift())
            .dropna()
            .replace([np.inf, -np.inf], np.nan)
            .fillna(0)
        )
        length_of_datetime_index = len(daily_total_pnl_after_transaction_costs_series)
        return (
            total_pnl_after_transaction_costs_series,
            daily_equity_series,
            daily_returns_series,
            length_of_datetime_index,
        )

    # --------------------------------------------------------------- bootstrap

    def __get_bootstrapped_cumprod_daily_returns(self, length_of_datetime_index, daily_returns_series, percentiles):
        bootstrapping_rounds = self._BOOTSTRAPPING_ROUNDS
        length_of_datetime_index = operator.index(length_of_datetime_index)
        returns = np.ascontiguousarray(daily_returns_series.fillna(0).values, dtype=np.float64)
        if length_of_datetime_index < 0:
            raise ValueError("negative number of daily returns: %d" % length_of_datetime_index)
        if length_of_datetime_index != len(returns):
            raise ValueError(
                "bootstrap asked for %d daily returns but the series holds %d"
                % (length_of_datetime_index, len(returns))
            )
        percentiles = np.array([float(p) for p in percentiles], dtype=np.float64)
        if len(returns) == 0:
            return [], []  # no day to draw: no path to offer
        _, samples, paths = _engine.bootstrap_percentile_paths(
            returns, bootstrapping_rounds, _FIRST_BOOTSTRAP_SEED, percentiles, threads=thread_count()
        )
        return list(samples), list(paths)

    # ------------------------------------------------------------ tables, series

    def expose_internal_variables(self):
        """Converts arrays which are less intuitive and normally perceived to be ugly into beautiful dataframes"""
        for attribute, array in zip(_TABLE_ATTRIBUTES[:8], (
            self._positions_matrix_array,
            self._positions_market_value_matrix_array,
            self._change_in_positions_matrix_array,
            self._change_in_positions_market_value_matrix_array,
            self._securities_pnl_matrix_array,
            self._commissions_matrix_array,
            self._slippage_matrix_array,
            self._securities_pnl_after_transaction_costs_matrix_array,
        )):
            setattr(self, attribute, pd.DataFrame(array, index=self._datetime_array,
                                                  columns=self._securities_names_list))
        self.total_pnl_after_transaction_costs_series = pd.Series(
            self._total_pnl_after_transaction_costs_array, index=self._datetime_array,
            name="total_pnl_after_transaction_costs_series")
        self.equity_value_series = pd.Series(
            self._equity_value_array, index=self._datetime_array, name="equity_value_series")
        # Returns start with the second bar: bar 0 has no previous equity.
        self.returns_after_transaction_costs_series = pd.Series(
            self._returns_after_transaction_costs_array, index=self._datetime_array[1:],
            name="returns_after_transaction_costs_series")
        self.cumprod_returns_after_transaction_costs_series = pd.Series(
            self._cumprod_returns_after_transaction_costs_array, index=self._datetime_array[1:],
            name="cumprod_returns_after_transaction_costs_series")

    @signature(Param("test_set_results", default=None))
    def register_test_set_results(self, test_set_results):
        """Allows us to stich together another Results class to this one
        Normally, the train-set Results is the one calling this function
        """
        # Checked first: nothing is stored unless the whole registration can run.
        if not all(hasattr(test_set_results, method) for method in ("expose_internal_variables", "get_full_results")):
            raise TypeError(NOT_RESULTS % type(test_set_results).__name__)
        test_set_results.expose_internal_variables()
        self.test_full_results_df = test_set_results.get_full_results(name="test_set_results")
        for attribute in _TABLE_ATTRIBUTES:
            setattr(self, "test_" + attribute, getattr(test_set_results, attribute))

    # ----------------------------------------------------------- results table

    @signature(Param("name", exact(str), "train_results"))
    def get_full_results(self, name):
        """Calculates from our raw statistics results that are of interest for this fit
        Contains the usual statistics that are of interest to traders/fund managers
        If there is a test set attached to this Results, it will also include the test set
        Therefore, useful to see if this factor has been overfitted

        Args:
            str name: Name of the dataframe returned

        Returns:
            pd.DataFrame full_results_df: The DataFrame containing all the results of interest
                                          Including those from the test set if we have them
        """
        (total_pnl_after_transaction_costs_series, _, daily_returns_series, length_of_datetime_index,
         results_dict) = getattr(self, "__own_results")()
        self.full_results_df = pd.DataFrame.from_dict(results_dict, orient="index", columns=[name])
        if self.test_full_results_df.empty:
            return self.full_results_df
        self.full_results_df = _join_on_keys(self.full_results_df, self.test_full_results_df)
        full_in_sample_results_df = getattr(self, "__get_results_with_test_set")(
            total_pnl_after_transaction_costs_series)[3]
        self.full_results_df = _join_on_keys(self.full_results_df, full_in_sample_results_df)
        return self.full_results_df

    @signature(Param("plot_alternate_paths", default=True), Param("plot_extrapolations", default=True))
    def plot_full_results(self, plot_alternate_paths, plot_extrapolations):
        """Prints the results table and plots the equity curves of this run

        Args:
            bool plot_alternate_paths: Whether to plot the worst and best bootstrapped alternate paths
            bool plot_extrapolations: Whether to plot the extrapolations of the train set

        Returns:
            None
        """
        (total_pnl_after_transaction_costs_series, _, daily_returns_series, length_of_datetime_index,
         results_dict) = getattr(self, "__own_results")()

        has_test_set = not self.test_full_results_df.empty
        if has_test_set:
            self.full_results_df = pd.DataFrame.from_dict(results_dict, orient="index", columns=["train_set_results"])
            self.full_results_df = _join_on_keys(self.full_results_df, self.test_full_results_df)
            (_, complete_in_sample_daily_returns_series, length_of_complete_in_sample_datetime_index,
             full_in_sample_results_df) = getattr(self, "__get_results_with_test_set")(
                total_pnl_after_transaction_costs_series)
            self.full_results_df = _join_on_keys(self.full_results_df, full_in_sample_results_df)
        else:
            self.full_results_df = pd.DataFrame.from_dict(results_dict, orient="index", columns=["results"])
            complete_in_sample_daily_returns_series = daily_returns_series
            length_of_complete_in_sample_datetime_index = length_of_datetime_index

        cumprod_complete_in_sample_daily_returns_series = (1 + complete_in_sample_daily_returns_series).cumprod()
        complete_in_sample_datetime_index = complete_in_sample_daily_returns_series.index

        train_datetime_index = total_pnl_after_transaction_costs_series.resample("1D").last().index
        if has_test_set:
            test_datetime_index = self.test_total_pnl_after_transaction_costs_series.resample("1D").last().index
            # The train axis reaches the first test day so the two curves join.
            train_datetime_index = train_datetime_index.append(test_datetime_index[0:1])

        # Every calendar day with a return; fewer than the days - 1 after 0/0 days.
        _, percentiles_and_bootstrapped_cumprod_daily_returns_list = getattr(
            self, "__get_bootstrapped_cumprod_daily_returns")(
            len(complete_in_sample_daily_returns_series), complete_in_sample_daily_returns_series, [5, 95])
        (straight_line_extrapolation_from_train_set, upper_bound_2sd_extrapolation_from_train_set,
         lower_bound_2sd_extrapolation_from_train_set) = getattr(self, "__get_extrapolations_from_train_set")(
            complete_in_sample_daily_returns_series, train_datetime_index)

        tabulate, plt = bound_name(__name__, "tabulate"), bound_name(__name__, "plt")
        print(tabulate(self.full_results_df, headers="keys", tablefmt="psql"))

        if plot_extrapolations:
            plt.plot(complete_in_sample_datetime_index, upper_bound_2sd_extrapolation_from_train_set,
                     label="upper_bound_2sd_extrapolation_from_train_set", color="darkgreen", alpha=0.5,
                     linestyle="--")
            plt.plot(complete_in_sample_datetime_index, lower_bound_2sd_extrapolation_from_train_set,
                     label="lower_bound_2sd_extrapolation_from_train_set", color="darkred", alpha=0.5,
                     linestyle="--")
            plt.plot(complete_in_sample_datetime_index, straight_line_extrapolation_from_train_set,
                     label="straight_line_extrapolation_from_train_set", color="black", alpha=0.5,
                     linestyle="--")

        end_of_train_datetime_index = train_datetime_index[len(train_datetime_index) - 1]
        plt.plot(train_datetime_index,
                 _curve_from_one(cumprod_complete_in_sample_daily_returns_series, train_datetime_index),
                 color="blue", alpha=1, label="train_set_cumprod_equity_curve")
        if has_test_set:
            test_curve = cumprod_complete_in_sample_daily_returns_series.loc[end_of_train_datetime_index:]
            plt.plot(test_datetime_index, _on_days(test_curve, test_datetime_index),
                     color="purple", alpha=1, label="test_set_cumprod_equity_curve")
        if plot_alternate_paths and len(percentiles_and_bootstrapped_cumprod_daily_returns_list) == 2:
            (bootstrapped_5th_percentile_cumprod_daily_returns_series,
             bootstrapped_95th_percentile_cumprod_daily_returns_series) = (
                percentiles_and_bootstrapped_cumprod_daily_returns_list)
            plt.plot(complete_in_sample_datetime_index, bootstrapped_5th_percentile_cumprod_daily_returns_series,
                     color="red", alpha=0.33, label="worst_outcome_alternate_path")
            plt.plot(complete_in_sample_datetime_index, bootstrapped_95th_percentile_cumprod_daily_returns_series,
                     color="green", alpha=0.33, label="best_outcome_alternate_path")
        plt.legend()
        plt.show()

    # ------------------------------------------------------ results dictionary

    def __own_daily_series(self):
        return getattr(self, "__get_daily_returns_series_and_length")(
            self._starting_equity, self._total_pnl_after_transaction_costs_array, self._datetime_array)

    def __own_results(self):
        """This run's four daily values and its results dictionary (one benchmark download)."""
        daily = getattr(self, "__own_daily_series")()
        _, daily_equity_series, daily_returns_series, length_of_datetime_index = daily
        if length_of_datetime_index == 0:
            raise Exception(NO_BARS)
        results_dict = getattr(self, "__generate_results_dict")(
            daily_equity_series, daily_returns_series, length_of_datetime_index,
            daily_equity_series.index[0], daily_equity_series.index[length_of_datetime_index - 1],
            self._securities_pnl_matrix_array, self._slippage_matrix_array,
            self._commissions_matrix_array, self._total_pnl_after_transaction_costs_array)
        return (*daily, results_dict)

    def __generate_results_dict(self, daily_equity_series, daily_returns_series, length_of_datetime_index,
                                first_date_of_equity, last_date_of_equity, securities_pnl_matrix_array,
                                slippage_matrix_array, commissions_matrix_array,
                                total_pnl_after_transaction_costs_array):
        raw_daily_VT_close = download_benchmark_close(first_date_of_equity, last_date_of_equity)
        daily_VT_returns = (
            (raw_daily_VT_close / raw_daily_VT_close.shift() - 1).dropna().resample("1D").first().fillna(0)
        )
        merged_returns_df = daily_VT_returns.to_frame().merge(
            daily_returns_series.to_frame(), how="inner", left_index=True, right_index=True)
        empyrical = bound_name(__name__, "empyrical")
        with _quiet_division():
            alpha, beta = empyrical.alpha_beta(merged_returns_df.iloc[:, 1], merged_returns_df.iloc[:, 0])
            if np.isclose(np.std(daily_returns_series), 0):
                daily_sharpe = 0.0
            else:
                daily_sharpe = np.mean(daily_returns_series) / np.std(daily_returns_series)
            return {
                "annual_returns": _rounded(empyrical.annual_return(daily_returns_series)),
                "annual_volatility": _rounded(empyrical.annual_volatility(daily_returns_series)),
                "annual_sharpe_ratio": _rounded(empyrical.sharpe_ratio(daily_returns_series)),
                "annnual_sortino_ratio": _rounded(empyrical.sortino_ratio(daily_returns_series)),
                "annual_alpha": _rounded(alpha),
                "annual_beta": _rounded(beta),
                "daily_returns_series": _rounded(np.mean(daily_returns_series)),
                "daily_volatility": _rounded(np.std(daily_returns_series)),
                "daily_sharpe": _rounded(daily_sharpe),
                "max_drawdown": _rounded(empyrical.max_drawdown(daily_returns_series)),
                "stability_of_timeseries": _rounded(empyrical.stability_of_timeseries(daily_returns_series)),
                "tail_ratio": _rounded(empyrical.tail_ratio(daily_returns_series)),
                "value_at_risk": _rounded(empyrical.value_at_risk(daily_returns_series)),
                "ending_equity": _whole(daily_equity_series.iloc[length_of_datetime_index - 1]),
                "gross_pnl": _whole(np.sum(securities_pnl_matrix_array)),
                "total_slippage": _whole(np.sum(slippage_matrix_array)),
                "total_commission": _whole(np.sum(commissions_matrix_array)),
                "net_pnl": _whole(np.sum(total_pnl_after_transaction_costs_array)),
            }

    def __get_results_with_test_set(self, train_daily_total_pnl_after_transaction_costs_series):
        return getattr(self, "__get_results_from_both_train_and_test_set")(
            train_daily_total_pnl_after_transaction_costs_series,
            self.test_total_pnl_after_transaction_costs_series,
            self._securities_pnl_matrix_array, self.test_securities_pnl_matrix_df.values,
            self._slippage_matrix_array, self.test_slippage_matrix_df.values,
            self._commissions_matrix_array, self.test_commissions_matrix_df.values,
            self._total_pnl_after_transaction_costs_array, self.test_total_pnl_after_transaction_costs_series.values)

    def __get_results_from_both_train_and_test_set(
            self, train_daily_total_pnl_after_transaction_costs_series, test_total_pnl_after_transaction_costs_series,
            train_securities_pnl_matrix_array, test_securities_pnl_matrix_array, train_slippage_matrix_array,
            test_slippage_matrix_array, train_commissions_matrix_array, test_commissions_matrix_array,
            train_total_pnl_after_transaction_costs_array, test_total_pnl_after_transaction_costs_array):
        test_daily_total_pnl_after_transaction_costs_series = test_total_pnl_after_transaction_costs_series.resample(
            "1D").sum()
        # Train bars then test days; the daily step sums a shared calendar day once.
        complete_in_sample_daily_total_pnl_after_transaction_costs_series = pd.concat(
            [train_daily_total_pnl_after_transaction_costs_series, test_daily_total_pnl_after_transaction_costs_series])
        (complete_in_sample_daily_total_pnl_after_transaction_costs_series, complete_in_sample_daily_equity_series,
         complete_in_sample_daily_returns_series, length_of_complete_in_sample_datetime_index) = getattr(
            self, "__get_daily_returns_series_and_length")(
            self._starting_equity,
            np.asarray(complete_in_sample_daily_total_pnl_after_transaction_costs_series.values, dtype=np.float64),
            complete_in_sample_daily_total_pnl_after_transaction_costs_series.index.values)
        index = complete_in_sample_daily_equity_series.index
        results_dict = getattr(self, "__generate_results_dict")(
            complete_in_sample_daily_equity_series, complete_in_sample_daily_returns_series,
            length_of_complete_in_sample_datetime_index,
            index[0], index[length_of_complete_in_sample_datetime_index - 1],
            np.append(train_securities_pnl_matrix_array, test_securities_pnl_matrix_array),
            np.append(train_slippage_matrix_array, test_slippage_matrix_array),
            np.append(train_commissions_matrix_array, test_commissions_matrix_array),
            np.append(train_total_pnl_after_transaction_costs_array, test_total_pnl_after_transaction_costs_array))
        full_in_sample_results_df = pd.DataFrame.from_dict(
            results_dict, orient="index", columns=["full_in_sample_results"])
        return (complete_in_sample_daily_total_pnl_after_transaction_costs_series,
                complete_in_sample_daily_returns_series, length_of_complete_in_sample_datetime_index,
                full_in_sample_results_df)

    # ----------------------------------------------------------- extrapolations

    def __get_extrapolations_from_train_set(self, complete_in_sample_daily_returns_series, train_datetime_index):
        x = list(range(len(complete_in_sample_daily_returns_series)))
        length_of_train_datetime_index = len(train_datetime_index)
        start_of_train_datetime_index = train_datetime_index[0] - pd.Timedelta("1D")
        end_of_train_datetime_index = train_datetime_index[length_of_train_datetime_index - 1]
        train_daily_returns_series = complete_in_sample_daily_returns_series.loc[
            start_of_train_datetime_index:end_of_train_datetime_index]
        mean_in_sample_returns = np.mean(train_daily_returns_series)
        std_in_sample_returns = np.std(train_daily_returns_series)
        straight_line_extrapolation_from_train_set = mean_in_sample_returns * np.array(x) + 1
        upper_bound_2sd_extrapolation_from_train_set = (
            2 * np.sqrt(x) * std_in_sample_returns + straight_line_extrapolation_from_train_set)
        lower_bound_2sd_extrapolation_from_train_set = (
            -2 * np.sqrt(x) * std_in_sample_returns + straight_line_extrapolation_from_train_set)
        return (straight_line_extrapolation_from_train_set, upper_bound_2sd_extrapolation_from_train_set,
                lower_bound_2sd_extrapolation_from_train_set)
