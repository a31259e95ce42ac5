import copy
import logging
import pickle

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from tarnwick.utils.results import brummage
from tarnwick.utils.results.brummage import FactorResults

KEYWORDS = brummage._KEYWORDS

OBJECTIVES = [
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

PUBLIC = brummage._PUBLIC_ATTRIBUTES


def test_available_objectives_are_one_class_list():
    assert FactorResults.available_objectives == OBJECTIVES
    assert type(FactorResults.available_objectives) is list


def test_import_settings():
    # The module's import made the plot settings; pyplot reached through it sees them.
    assert brummage.plt is plt
    assert tuple(plt.rcParams["figure.figsize"]) == (14, 8)
    assert plt.rcParams["axes.facecolor"] == "#EAEAF2"  # seaborn darkgrid
    assert logging.getLogger(" ").level == logging.INFO
    assert brummage.logger is logging.getLogger(" ")
    assert FactorResults.__doc__ == "Implements the FactorResults of a single run"


def test_positional_and_keyword_construction_agree(small_run):
    by_keyword = FactorResults(**small_run)
    positional = FactorResults(*[small_run[k] for k in KEYWORDS])
    mixed = FactorResults(*[small_run[k] for k in KEYWORDS[:5]], **{k: small_run[k] for k in KEYWORDS[5:]})
    for obj in (by_keyword, positional, mixed):
        assert obj.available_objectives is FactorResults.available_objectives
        assert obj._BOOTSTRAPPING_ROUNDS == 10000
        # The arrays are stored as given, shared with the caller.
        assert obj._positions_matrix_array is small_run["positions_matrix_array"]
        assert obj._datetime_array is small_run["datetime_array"]
        assert obj._starting_equity == 1000.0 and type(obj._starting_equity) is float
        assert obj._datetime_length == len(small_run["datetime_array"])
        assert isinstance(obj.test_full_results_df, pd.DataFrame) and obj.test_full_results_df.empty
        assert [getattr(obj, a) for a in PUBLIC if a != "test_full_results_df"] == [None] * 25


def test_conversions_and_none_values(small_run):
    values = dict(small_run, starting_equity=np.int64(5), datetime_length=np.int32(7))
    obj = FactorResults(**values)
    assert obj._starting_equity == 5.0 and type(obj._starting_equity) is float
    assert obj._datetime_length == 7 and type(obj._datetime_length) is int
    nothing = FactorResults(**{k: (None if k not in ("starting_equity", "datetime_length") else 1) for k in KEYWORDS})
    assert nothing._positions_matrix_array is None and nothing._securities_names_list is None
    # Strided and read-only arrays are accepted as they are.
    strided = np.zeros((6, 4))[::2, ::2]
    readonly = np.zeros(3)
    readonly.flags.writeable = False
    obj = FactorResults(**dict(small_run, positions_matrix_array=strided, equity_value_array=readonly))
    assert obj._positions_matrix_array is strided
    # Lengths are not compared.
    FactorResults(**dict(small_run, returns_after_transaction_costs_array=np.zeros(99)))


def _count_message(given):
    return r"^__cinit__\(\) takes exactly 16 positional arguments \(%d given\)$" % given


@pytest.mark.parametrize(
    "n_positional, keywords_given, extra, message",
    [
        (15, False, {}, _count_message(15)),
        (17, False, {}, _count_message(17)),
        (0, False, {}, _count_message(0)),
        # With keywords, the count is the number of values before the first missing one.
        (0, "datetime_length", {}, _count_message(2)),
        (3, "equity_value_array", {}, _count_message(13)),
        (16, False, {"bogus": 1}, r"^__cinit__\(\) got an unexpected keyword argument 'bogus'$"),
        (0, True, {"bogus": 1}, r"^__cinit__\(\) got an unexpected keyword argument 'bogus'$"),
        (2, True, {"starting_equity": 1.0},
         r"^__cinit__\(\) got multiple values for keyword argument 'starting_equity'$"),
    ],
    ids=["15-positional", "17-positional", "none", "keyword-missing", "mixed-missing", "unknown-extra",
         "unknown-keyword", "twice"],
)
def test_wrong_argument_counts_and_keywords(small_run, n_positional, keywords_given, extra, message):
    """``keywords_given``: False for none, True for the rest, or the one keyword left out."""
    args = ([small_run[k] for k in KEYWORDS] + [None])[:n_positional]
    keywords = {}
    if keywords_given:
        keywords = {k: small_run[k] for k in KEYWORDS[n_positional:] if k != keywords_given}
    keywords.update(extra)
    with pytest.raises(TypeError, match=message):
        FactorResults(*args, **keywords)


@pytest.mark.parametrize(
    "keyword, value, error, message",
    [
        ("starting_equity", "100", TypeError, "must be real number, not str"),
        ("starting_equity", None, TypeError, "NoneType"),
        ("datetime_length", 3.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("datetime_length", 2**63, OverflowError, "too large"),
        ("securities_names_list", ("A",), TypeError,
         r"^Argument 'securities_names_list' has incorrect type \(expected list, got tuple\)$"),
        ("datetime_array", [1, 2], TypeError,
         r"^Argument 'datetime_array' has incorrect type \(expected numpy.ndarray, got list\)$"),
        ("slippage_matrix_array", pd.DataFrame(np.zeros((2, 2))), TypeError,
         r"^Argument 'slippage_matrix_array' has incorrect type \(expected numpy.ndarray, got DataFrame\)$"),
        ("positions_matrix_array", np.zeros((2, 2), dtype=np.int64), ValueError,
         r"^Buffer dtype mismatch, expected 'float64_t' but got 'long'$"),
        ("commissions_matrix_array", np.zeros((2, 2), dtype=np.float32), ValueError,
         r"^Buffer dtype mismatch, expected 'float64_t' but got 'float'$"),
        ("positions_matrix_array", np.zeros(2), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
        ("equity_value_array", np.zeros((2, 2)), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        # Dimensions are checked before the element type.
        ("total_pnl_after_transaction_costs_array", np.zeros((2, 2), dtype=np.int32), ValueError,
         r"expected 1, got 2"),
    ],
)
def test_constructor_refuses_bad_values(small_run, keyword, value, error, message):
    with pytest.raises(error, match=message):
        FactorResults(**dict(small_run, **{keyword: value}))


def test_type_checks_run_before_array_checks(small_run):
    # A bad element type of an early array loses against a bad type of a later argument.
    values = dict(small_run, positions_matrix_array=np.zeros((2, 2), dtype=np.int64), equity_value_array=[1.0])
    with pytest.raises(TypeError, match="equity_value_array"):
        FactorResults(**values)


def test_public_attributes_store_anything_and_reset_on_delete(small_run):
    obj = FactorResults(**small_run)
    obj.positions_matrix_df = 5
    assert obj.positions_matrix_df == 5
    del obj.positions_matrix_df
    del obj.positions_matrix_df
    assert obj.positions_matrix_df is None
    table = obj.test_full_results_df
    assert obj.test_full_results_df is table  # the stored object itself
    with pytest.raises(AttributeError):
        obj.something_else = 1
    with pytest.raises(AttributeError):
        obj.something_else  # noqa: B018

    class Sub(FactorResults):
        pass

    sub = Sub(**small_run)
    sub.something_else = 1
    assert sub.something_else == 1


def test_refuses_pickling_and_copying(small_run):
    obj = FactorResults(**small_run)
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            attempt(obj)
