import numpy as np
import pytest

import oracles_accounting as oracle
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results.brummage import FactorResults

RESULT_NAMES = oracle.RESULT_NAMES
WINDOW = 60


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=400, resolution_in_mins=1440, n_cointegrated_pairs=2, seed=3)


@pytest.fixture
def factor(frame):
    """A factor whose walk is stood in for by made-up pair positions from bar WINDOW on."""
    factor = PairsTradingSerialCointegrationFactor("accounting", frame, 1440, [], False)
    rng = np.random.default_rng(11)
    raw = factor._raw_positions_matrix_array
    spread_positions = np.repeat(rng.integers(-1, 2, (factor._datetime_length // 10 + 1, 2)), 10, axis=0)
    for row in range(WINDOW, factor._datetime_length):
        first, second = spread_positions[row]
        raw[row] = [first * 1.0, first * -0.8, second * 1.0, second * -1.3]
    return factor


def _split(factor, ratio=None):
    # The run's train/test split: bars WINDOW .. train_size - 1, then the rest.
    ratio = factor._train_split_ratio if ratio is None else ratio
    train_size = WINDOW + int((factor._datetime_length - WINDOW) * ratio)
    return slice(WINDOW, train_size), slice(train_size, factor._datetime_length)


def _account(factor, rows, pct_commissions=None, slippage=None, params=None):
    driver = getattr(factor, "__get_results_from_positions_matrix")
    return driver(
        params or {},
        factor._data_datetime_array[rows],
        factor._raw_positions_matrix_array[rows],
        factor._close_columns_only_data_matrix_array[rows],
        factor._market_value_pct_commissions if pct_commissions is None else pct_commissions,
        factor._bid_ask_spread_pct_slippage if slippage is None else slippage,
    )


def _held(results):
    return {name: getattr(results, "_" + name) for name in RESULT_NAMES}


def _expected(factor, rows, pct_commissions=None, slippage=None):
    return oracle.account_range(
        factor._starting_equity,
        factor._pct_equity_invested,
        factor._scale_equity_to_traded_securities,
        factor._raw_positions_matrix_array[rows],
        factor._close_columns_only_data_matrix_array[rows],
        factor._estimated_proportional_slippage_array,
        factor._market_value_pct_commissions if pct_commissions is None else pct_commissions,
        factor._bid_ask_spread_pct_slippage if slippage is None else slippage,
    )


def _assert_same_bits(actual, expected):
    for name in RESULT_NAMES:
        a, e = actual[name], expected[name]
        assert a.dtype == np.float64 and a.shape == e.shape, name
        assert (a.view(np.uint64) == e.view(np.uint64)).all(), name


@pytest.mark.parametrize("scale", [True, False])
def test_train_and_test_ranges_become_results_equal_to_numpy(factor, scale):
    factor._scale_equity_to_traded_securities = scale
    for rows in _split(factor):
        datetime_array = factor._data_datetime_array[rows]
        results = _account(factor, rows)
        assert isinstance(results, FactorResults)
        _assert_same_bits(_held(results), _expected(factor, rows))
        n = rows.stop - rows.start
        assert results._datetime_length == n
        assert results._starting_equity == factor._starting_equity
        assert results._securities_names_list is factor._securities_names_list
        assert np.shares_memory(results._datetime_array, factor._data_datetime_array)
        np.testing.assert_array_equal(results._datetime_array, datetime_array)
        shapes = [a.shape for a in _held(results).values()]
        assert shapes == [(n, 4)] * 8 + [(n,)] * 2 + [(n - 1,)] * 2


def test_the_test_range_is_a_fresh_book(factor):
    train, test = _split(factor)
    assert factor._raw_positions_matrix_array[train.stop - 1].any()  # train ends holding
    test_results = _held(_account(factor, test))
    first = np.flatnonzero(np.abs(factor._raw_positions_matrix_array[test]).sum(axis=1))[0]
    assert not test_results["securities_pnl_matrix_array"][: first + 1].any()
    raw_row = factor._raw_positions_matrix_array[test][first]
    traded_share = np.count_nonzero(raw_row) / raw_row.size
    gross = np.abs(test_results["positions_market_value_matrix_array"][first]).sum()
    np.testing.assert_allclose(gross, factor._starting_equity * factor._pct_equity_invested * traded_share,
                               rtol=1e-12)


def test_costs_follow_the_fractions_passed_not_the_fields(factor):
    train, _ = _split(factor)
    results = _held(_account(factor, train, pct_commissions=0.004, slippage=0.25))
    traded = np.abs(results["change_in_positions_market_value_matrix_array"])
    np.testing.assert_array_equal(results["commissions_matrix_array"], traded * 0.004)
    np.testing.assert_array_equal(results["slippage_matrix_array"],
                                  (traded * factor._estimated_proportional_slippage_array) * 0.25)
    _assert_same_bits(results, _expected(factor, train, pct_commissions=0.004, slippage=0.25))


def test_calls_keep_no_state_and_change_no_field(factor):
    train, _ = _split(factor)
    before = {name: value.copy() for name, value in vars(factor).items() if isinstance(value, np.ndarray)}
    first = _held(_account(factor, train, params={"size_of_rolling_windows": WINDOW}))
    second = _held(_account(factor, train, params={"anything": 1}))
    _assert_same_bits(first, second)
    for name, value in before.items():
        np.testing.assert_array_equal(getattr(factor, name), value, err_msg=name)


def test_one_bar_range_has_no_returns(factor):
    results = _held(_account(factor, slice(WINDOW, WINDOW + 1)))
    assert results["returns_after_transaction_costs_array"].shape == (0,)
    assert results["cumprod_returns_after_transaction_costs_array"].shape == (0,)
    assert results["equity_value_array"].shape == (1,)


def test_the_steps_one_by_one_give_the_drivers_results(factor):
    train, _ = _split(factor)
    raw = factor._raw_positions_matrix_array[train]
    close = factor._close_columns_only_data_matrix_array[train]
    n, s = raw.shape
    book = getattr(factor, "__get_results_from_positions_and_equity")(
        factor._starting_equity, factor._pct_equity_invested, raw, close, n, s)
    assert isinstance(book, tuple) and len(book) == 5
    costs = getattr(factor, "__get_commissions_and_slippage_from_change_in_positions")(
        book[3], factor._estimated_proportional_slippage_array, s,
        factor._market_value_pct_commissions, factor._bid_ask_spread_pct_slippage)
    assert isinstance(costs, tuple) and len(costs) == 2
    finished = getattr(factor, "__get_results_after_commissions_and_slippage")(
        book[4], book[0], book[1], book[2], book[3], costs[0], costs[1], factor._starting_equity, n)
    assert isinstance(finished, tuple) and len(finished) == 12
    # Positions 6 to 12 are the very arrays passed in.
    for passed, returned in zip((costs[0], costs[1], book[4], *book[:4]), finished[5:]):
        assert passed is returned
    order = [8, 9, 10, 11, 7, 5, 6, 0, 1, 2, 3, 4]  # driver keyword order -> step tuple
    _assert_same_bits(dict(zip(RESULT_NAMES, (finished[k] for k in order))), _held(_account(factor, train)))


def test_one_bar_steps_match_numpy(factor):
    size = getattr(factor, "__get_current_scaled_positions_market_value_array_at_this_timestep")
    raw, close = np.array([2.0, -1.0, 0.0, 0.0]), np.array([10.0, 20.0, 5.0, 7.0])
    np.testing.assert_allclose(size(raw, 3.0, close, 100.0, 0.9), [22.5, -22.5, 0.0, 0.0])
    factor._scale_equity_to_traded_securities = False
    np.testing.assert_allclose(size(raw, 3.0, close, 100.0, 0.9), [45.0, -45.0, 0.0, 0.0])
    mark = getattr(factor, "__get_correct_equity_after_pnl_change")
    pnl, equity = mark(close + 1.0, close, np.array([1.0, -2.0, 0.0, 3.0]), 100.0)
    np.testing.assert_array_equal(pnl, [1.0, -2.0, 0.0, 3.0])
    assert equity == 102.0


def test_ruin_shows_in_the_results_per_bar_and_in_the_equity(factor):
    # Leverage that no book survives: the results carry a total loss.
    factor._pct_equity_invested = 40.0
    train, _ = _split(factor)
    results = _held(_account(factor, train))
    equity = results["equity_value_array"]
    ruin = int(np.argmax(equity == 0))
    assert ruin > 0 and (equity[:ruin] > 0).all() and not equity[ruin:].any()
    total = results["total_pnl_after_transaction_costs_array"]
    assert total[ruin] == -equity[ruin - 1]
    np.testing.assert_allclose(factor._starting_equity + total.sum(), 0.0, atol=1e-6 * factor._starting_equity)
    assert results["returns_after_transaction_costs_array"][ruin - 1] == -1.0
    assert results["cumprod_returns_after_transaction_costs_array"][-1] == 0.0
    assert not results["positions_matrix_array"][ruin + 1:].any()
    _assert_same_bits(results, _expected(factor, train))


def test_a_broken_price_appended_later_ruins_the_range_instead_of_zeroing_it(factor):
    # Bars appended without cleaning may carry a NaN close.
    train, _ = _split(factor)
    factor._close_columns_only_data_matrix_array[train.start + 30, 1] = np.nan
    results = _held(_account(factor, train))
    equity = results["equity_value_array"]
    assert (equity[:30] > 0).all() and not equity[30:].any()
    assert results["returns_after_transaction_costs_array"][29] == -1.0
    for name, array in results.items():
        assert np.isfinite(array).all(), name


def test_a_strided_range_is_accounted_like_a_contiguous_one(factor):
    train, _ = _split(factor)
    datetime_array = factor._data_datetime_array[train]
    raw = np.asfortranarray(factor._raw_positions_matrix_array[train])
    close = factor._close_columns_only_data_matrix_array[train]
    driver = getattr(factor, "__get_results_from_positions_matrix")
    results = driver({}, datetime_array, raw, close, 0.001, 0.5)
    _assert_same_bits(_held(results), _held(_account(factor, train)))


def test_bar_times_and_rows_must_agree(factor):
    train, _ = _split(factor)
    driver = getattr(factor, "__get_results_from_positions_matrix")
    short = slice(train.start, train.stop - 1)
    with pytest.raises(ValueError):
        driver({}, factor._data_datetime_array[short], factor._raw_positions_matrix_array[train],
               factor._close_columns_only_data_matrix_array[train], 0.001, 0.5)
    with pytest.raises(ValueError):
        driver({}, factor._data_datetime_array[train], factor._raw_positions_matrix_array[train],
               factor._close_columns_only_data_matrix_array[short], 0.001, 0.5)


def test_results_of_a_range_score_and_expose_their_tables(factor):
    train, _ = _split(factor)
    results = _account(factor, train)
    for objective in FactorResults.available_objectives:
        assert np.isfinite(results.get_objective_score(objective=objective)), objective
    results.expose_internal_variables()
    names = factor._securities_names_list
    assert list(results.positions_matrix_df.columns) == names
    assert results.equity_value_series.index.equals(
        results.total_pnl_after_transaction_costs_series.index)
    assert len(results.returns_after_transaction_costs_series) == train.stop - train.start - 1


def test_a_ruined_range_scores_as_a_total_loss(factor):
    factor._pct_equity_invested = 40.0
    train, _ = _split(factor)
    results = _account(factor, train)
    assert results.get_objective_score(objective="latest_cumprod_returns") == 0.0
    assert results.get_objective_score(objective="median_boostrapped_cumprod_returns") < 0.0
