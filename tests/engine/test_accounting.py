import numpy as np
import pytest

import oracles_accounting as oracle
from tarnwick import _engine

RESULT_NAMES = oracle.RESULT_NAMES
BOOK_NAMES = RESULT_NAMES[:5]


def assert_same_bits(actual, expected, label=""):
    assert actual.dtype == expected.dtype == np.float64, label
    assert actual.shape == expected.shape, label
    same = actual.view(np.uint64) == expected.view(np.uint64)
    if not same.all():
        where = np.argwhere(~same)[:5].tolist()
        raise AssertionError("%s differs at %s: %r vs %r" % (label, where, actual[~same][:5], expected[~same][:5]))


def assert_all_same_bits(engine_arrays, oracle_dict, names=RESULT_NAMES):
    assert len(engine_arrays) == len(names)
    for name, array in zip(names, engine_arrays):
        assert_same_bits(array, oracle_dict[name], name)


# ---------------------------------------------------------------- generated ranges

def _closes(rng, n, s):
    start = 10.0 ** rng.uniform(-1, 4, s)
    return start * np.exp(np.cumsum(rng.normal(0.0, 0.02, (n, s)), axis=0))


def _raw_positions(rng, n, s, density):
    # Sums of pair positions: small signed integers and hedge-ratio multiples,
    # held over runs of bars with flat stretches in between.
    raw = rng.integers(-3, 4, (n, s)) * rng.choice([1.0, 0.37, 1.9e-3, 2.6e3], (n, s))
    held = rng.random(n) < density
    raw[~held] = 0.0
    # Hold each row for a few bars, so the book rebalances an unchanged row.
    repeat = rng.integers(1, 6, n)
    return np.repeat(raw, repeat, axis=0)[:n]


def _scenario(rng, kind, n, s):
    raw = _raw_positions(rng, n, s, density=0.3 if kind == "sparse" else 0.8)
    close = _closes(rng, n, s)
    settings = dict(starting_equity=float(10.0 ** rng.uniform(3, 7)), pct_equity_invested=0.9,
                    scale_equity_to_traded_securities=bool(rng.integers(2)),
                    pct_commissions=0.001, bid_ask_spread_pct_slippage=0.5)
    spread = rng.uniform(0.0, 0.005, s)
    if n:
        bar, security = int(rng.integers(n)), int(rng.integers(s))
        if kind == "leveraged":
            # Enough leverage and volatility to ruin most ranges part way.
            settings["pct_equity_invested"] = 60.0
            close = _closes(rng, n, s) * np.exp(np.cumsum(rng.normal(0, 0.05, (n, s)), axis=0))
        elif kind == "nan-close":
            close[bar, security] = np.nan
        elif kind == "zero-close":
            close[bar, security] = 0.0
        elif kind == "nan-raw":
            raw[bar, security] = np.nan
        elif kind == "costly":
            settings["pct_commissions"] = 0.02
            spread = rng.uniform(0.0, 0.5, s)
        elif kind == "awkward":
            # Magnitudes over many decades, so summation order shows in the bits.
            raw = raw * 10.0 ** rng.uniform(-6, 6, (n, s))
            close = close * 10.0 ** rng.uniform(-4, 4, s)
    return settings, raw, close, spread


def _oracle(settings, raw, close, spread):
    return oracle.account_range(settings["starting_equity"], settings["pct_equity_invested"],
                                settings["scale_equity_to_traded_securities"], raw, close, spread,
                                settings["pct_commissions"], settings["bid_ask_spread_pct_slippage"])


def _engine_range(settings, raw, close, spread):
    return _engine.account_range(settings["starting_equity"], settings["pct_equity_invested"],
                                 settings["scale_equity_to_traded_securities"], raw, close, spread,
                                 settings["pct_commissions"], settings["bid_ask_spread_pct_slippage"])


KINDS = ["held", "sparse", "leveraged", "nan-close", "zero-close", "nan-raw", "costly", "awkward"]
SHAPES = [(0, 3), (1, 4), (2, 1), (40, 2), (257, 9), (600, 17), (120, 131), (60, 200)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n, s", SHAPES, ids=["%dx%d" % shape for shape in SHAPES])
def test_account_range_equals_numpy_bit_for_bit(rng, kind, n, s):
    for _ in range(3):
        settings, raw, close, spread = _scenario(rng, kind, n, s)
        assert_all_same_bits(_engine_range(settings, raw, close, spread), _oracle(settings, raw, close, spread))


@pytest.mark.parametrize("kind", ["held", "leveraged", "nan-close", "awkward"])
def test_each_step_equals_numpy_and_the_steps_chain_into_the_whole(rng, kind):
    for _ in range(5):
        settings, raw, close, spread = _scenario(rng, kind, 300, 12)
        n, s = raw.shape
        flag = settings["scale_equity_to_traded_securities"]
        book = _engine.rebalance_and_mark_range(settings["starting_equity"], settings["pct_equity_invested"],
                                                flag, raw, close, n, s)
        expected_book = oracle.rebalance_and_mark_range(settings["starting_equity"],
                                                        settings["pct_equity_invested"], flag, raw, close)
        for name, got, want in zip(BOOK_NAMES, book, expected_book):
            assert_same_bits(got, want, name)

        costs = _engine.charge_transaction_costs(book[3], spread, s, settings["pct_commissions"],
                                                 settings["bid_ask_spread_pct_slippage"])
        with np.errstate(all="ignore"):
            expected_costs = oracle.charge_transaction_costs(expected_book[3], spread, settings["pct_commissions"],
                                                             settings["bid_ask_spread_pct_slippage"])
        for got, want in zip(costs, expected_costs):
            assert_same_bits(got, want, "costs")

        positions, market_value, change, change_value, pnl = book
        finished = _engine.finish_range_after_costs(pnl, positions, market_value, change, change_value, *costs,
                                                    settings["starting_equity"], n)
        with np.errstate(all="ignore"):
            expected = oracle.finish_range_after_costs(*[expected_book[k] for k in (4, 0, 1, 2, 3)],
                                                       *expected_costs, settings["starting_equity"])
        for got, want in zip(finished, expected[:5]):
            assert_same_bits(got, want, "results")
        # The cut-off cleared the passed matrices in place, as the oracle did.
        for got, want in zip(book + costs, expected_book + expected_costs):
            assert_same_bits(got, want, "cleared in place")

        whole = _engine_range(settings, raw, close, spread)
        chained = list(book) + list(costs) + list(finished)
        for name, got, want in zip(RESULT_NAMES, whole, chained):
            assert_same_bits(got, want, name)


def test_one_bar_steps_equal_numpy(rng):
    for _ in range(200):
        s = int(rng.integers(1, 40))
        raw = rng.integers(-3, 4, s) * 10.0 ** rng.uniform(-3, 3, s)
        close, previous_close = _closes(rng, 2, s)
        total_abs = np.sum(np.abs(raw))
        if total_abs == 0:
            continue
        equity, flag = float(rng.uniform(-1e5, 1e6)), bool(rng.integers(2))
        got = _engine.size_bar_positions(raw, total_abs, close, equity, 0.9, flag)
        assert_same_bits(got, oracle.size_bar_positions(raw, total_abs, close, equity, 0.9, flag), "sizing")

        units = rng.normal(0, 100, s)
        pnl, after = _engine.mark_bar_to_market(close, previous_close, units, equity)
        expected_pnl, expected_after = oracle.mark_bar_to_market(close, previous_close, units, equity)
        assert_same_bits(pnl, expected_pnl, "pnl")
        assert after == expected_after


@pytest.mark.parametrize("s", [1, 2, 7, 8, 9, 16, 17, 100, 127, 128, 129, 200])
def test_numpy_row_sums_are_the_pairwise_sum_of_each_row(rng, s):
    # The per-bar totals rely on sum(axis=1) of a C-contiguous matrix summing
    # each contiguous row pairwise, exactly as np.sum of that row alone.
    matrix = rng.standard_normal((50, s)) * 10.0 ** rng.uniform(-8, 8, (50, s))
    rows = np.array([_engine.pairwise_sum(np.ascontiguousarray(row)) for row in matrix])
    assert_same_bits(matrix.sum(axis=1), rows, "row sums")


# ---------------------------------------------------------------- worked examples

@pytest.mark.parametrize(
    "raw, close, flag, expected",
    [
        ([2.0, -1.0, 0.0], [10.0, 20.0, 5.0], False, [45.0, -45.0, 0.0]),
        ([2.0, -1.0, 0.0], [10.0, 20.0, 5.0], True, [30.0, -30.0, 0.0]),
        ([0.0, -3.0, 0.0, 0.0], [1.0, 7.0, 2.0, 3.0], False, [0.0, -90.0, 0.0, 0.0]),
        ([0.0, -3.0, 0.0, 0.0], [1.0, 7.0, 2.0, 3.0], True, [0.0, -22.5, 0.0, 0.0]),
    ],
    ids=["pair", "pair-scaled", "single", "single-scaled"],
)
def test_sizing_examples(raw, close, flag, expected):
    raw = np.array(raw)
    got = _engine.size_bar_positions(raw, np.sum(np.abs(raw)), np.array(close), 100.0, 0.9, flag)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=1e-12)


def test_sizing_weights_by_market_value_and_follows_equity_sign():
    raw, close = np.array([1.0, -1.0]), np.array([10.0, 30.0])
    got = _engine.size_bar_positions(raw, 2.0, close, 100.0, 1.0, False)
    np.testing.assert_allclose(got, [25.0, -75.0])
    np.testing.assert_allclose(_engine.size_bar_positions(raw, 2.0, close, -100.0, 1.0, False), [-25.0, 75.0])
    # Scaling every raw position or every close by one constant changes nothing.
    np.testing.assert_allclose(_engine.size_bar_positions(raw * 7, 14.0, close * 3, 100.0, 1.0, False), got)


def test_costs_example():
    traded = np.array([[500.0, 0.0], [-500.0, 0.0]])
    commissions, slippage = _engine.charge_transaction_costs(traded, np.array([0.01, 0.2]), 2, 0.001, 0.5)
    np.testing.assert_allclose(commissions, [[0.5, 0.0], [0.5, 0.0]])
    np.testing.assert_allclose(slippage, [[2.5, 0.0], [2.5, 0.0]])


def _finish(totals, starting_equity=100.0, s=1):
    """Results of a range whose after-cost totals are given (split evenly over s)."""
    n = len(totals)
    pnl = np.repeat(np.array(totals, dtype=float)[:, None] / s, s, axis=1)
    book = [np.full((n, s), 1.0) for _ in range(4)]
    costs = [np.zeros((n, s)), np.zeros((n, s))]
    results = _engine.finish_range_after_costs(pnl, *book, *costs, starting_equity, n)
    return results, pnl, book, costs


def test_equity_returns_and_cumulative_returns_example():
    (after, total, equity, returns, cumprod), *_ = _finish([-5.0, 10.0, -2.0])
    np.testing.assert_array_equal(total, [-5.0, 10.0, -2.0])
    np.testing.assert_array_equal(equity, [95.0, 105.0, 103.0])
    np.testing.assert_array_equal(returns, [10.0 / 95.0, -2.0 / 105.0])
    np.testing.assert_array_equal(cumprod, [1 + 10.0 / 95.0, (1 + 10.0 / 95.0) * (1 - 2.0 / 105.0)])


def test_ruin_caps_the_loss_of_the_ruin_bar_and_stops_the_book():
    # The bar that loses 80 with 70 left loses 70: the equity ends at exactly 0,
    # the return is -1 and every later row is empty, also the recovering one.
    (after, total, equity, returns, cumprod), pnl, book, costs = _finish([-10.0, -20.0, -80.0, 5.0], s=2)
    np.testing.assert_array_equal(equity, [90.0, 70.0, 0.0, 0.0])
    np.testing.assert_array_equal(total, [-10.0, -20.0, -70.0, 0.0])
    np.testing.assert_array_equal(returns, [-20.0 / 90.0, -1.0, 0.0])
    np.testing.assert_array_equal(cumprod, [70.0 / 90.0, 0.0, 0.0])
    # The securities share the capped loss as they shared the loss.
    np.testing.assert_array_equal(after[2], [-35.0, -35.0])
    for matrix in [after, pnl, *book, *costs]:
        assert not matrix[3].any()
    # Before the ruin bar nothing changes; at it the book is kept as traded.
    np.testing.assert_array_equal(pnl[:3], [[-5.0, -5.0], [-10.0, -10.0], [-40.0, -40.0]])
    for matrix in book:
        np.testing.assert_array_equal(matrix[:3], 1.0)


@pytest.mark.parametrize("totals", [[-100.0, 3.0, 4.0], [-150.0, 3.0], [-30.0, -70.0, 4.0], [-30.0, -90.0, 4.0]],
                         ids=["zero-at-0", "below-at-0", "zero-at-1", "below-at-1"])
def test_ruin_on_the_first_bars_scores_as_a_total_loss(totals):
    (after, total, equity, returns, cumprod), *_ = _finish(totals)
    ruin = 0 if totals[0] <= -100.0 else 1
    assert not equity[ruin:].any()
    assert total[ruin] == -(100.0 + sum(totals[:ruin]))
    last = max(ruin - 1, 0)  # the first bar has no return of its own
    assert returns[last] == -1.0 and not returns[last + 1:].any()
    assert not cumprod.any()


def test_a_range_that_stays_solvent_is_left_untouched(rng):
    totals = rng.normal(0, 1, 50)
    (after, total, equity, returns, cumprod), pnl, book, costs = _finish(totals, s=3)
    assert (equity > 0).all()
    for matrix in book:
        assert (matrix == 1.0).all()


def test_one_bar_and_empty_ranges():
    (after, total, equity, returns, cumprod), *_ = _finish([-3.0])
    assert equity.tolist() == [97.0] and returns.size == 0 and cumprod.size == 0
    (after, total, equity, returns, cumprod), *_ = _finish([-300.0])
    assert equity.tolist() == [0.0] and total.tolist() == [-100.0] and returns.size == 0
    results = _engine.account_range(100.0, 0.9, True, np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(3), 0.001, 0.5)
    assert [a.shape for a in results] == [(0, 3)] * 8 + [(0,)] * 4


# ---------------------------------------------------------------- the bar loop

def _loop(raw, close, starting_equity=1000.0, flag=False):
    raw, close = np.array(raw, dtype=float), np.array(close, dtype=float)
    return _engine.rebalance_and_mark_range(starting_equity, 1.0, flag, raw, close, *raw.shape)


def test_entry_holding_close_and_reentry():
    raw = [[1, -1], [1, -1], [1, -1], [0, 0], [0, 0], [2, -2]]
    close = [[10, 10], [11, 10], [11, 10], [12, 9], [15, 15], [10, 10]]
    positions, market_value, change, change_value, pnl = _loop(raw, close)
    # Entry at bar 0: the trade is the whole book, no profit and loss yet.
    np.testing.assert_array_equal(positions[0], [50.0, -50.0])
    np.testing.assert_array_equal(change[0], positions[0])
    np.testing.assert_array_equal(change_value[0], market_value[0])
    assert not pnl[0].any()
    # Bar 1 earns 50 x 1 and re-sizes by market value to the equity of 1050:
    # the units stay, so nothing is traded.
    np.testing.assert_array_equal(pnl[1], [50.0, 0.0])
    np.testing.assert_allclose(market_value[1], [550.0, -500.0])
    np.testing.assert_allclose(positions[1], [50.0, -50.0])
    # Bar 2 repeats bar 1's row and closes: no profit and loss, nothing traded.
    assert not pnl[2].any() and not change[2].any()
    # Bar 3 closes: marks the carried units, sells them all at its own close.
    np.testing.assert_allclose(pnl[3], [50.0, 50.0])
    assert not positions[3].any() and not market_value[3].any()
    np.testing.assert_array_equal(change[3], -positions[2])
    np.testing.assert_allclose(change_value[3], [-600.0, 450.0])
    # A flat bar books nothing, even though prices moved.
    assert not pnl[4].any() and not change[4].any()
    # The re-entry is sized at the equity that includes the closing bar's P&L.
    np.testing.assert_allclose(market_value[5], [575.0, -575.0])
    assert not pnl[5].any()


def test_sizing_equity_is_starting_equity_plus_pnl_before_costs(rng):
    raw = _raw_positions(rng, 400, 6, density=0.9)
    close = _closes(rng, 400, 6)
    positions, market_value, change, change_value, pnl = _loop(raw, close, starting_equity=5e4)
    held = np.abs(raw).sum(axis=1) != 0
    gross = np.abs(market_value).sum(axis=1)
    np.testing.assert_allclose(gross[held], (5e4 + np.cumsum(pnl.sum(axis=1)))[held], rtol=1e-9)
    assert not market_value[~held].any()


def test_all_flat_range_is_all_zero():
    book = _loop(np.zeros((5, 3)), np.full((5, 3), 2.0))
    for matrix in book:
        assert matrix.shape == (5, 3) and not matrix.any()


# ---------------------------------------------------------------- non-finite figures

@pytest.mark.parametrize("bad_price", [np.nan, 0.0, np.inf], ids=["nan", "zero", "inf"])
def test_a_price_that_breaks_the_book_is_a_ruin_not_a_zero_return(bad_price):
    n, s = 8, 3
    raw = np.tile([1.0, -1.0, 0.0], (n, 1))
    close = np.tile([10.0, 20.0, 30.0], (n, 1)) + np.arange(n)[:, None] * [0.1, 0.05, 0.0]
    close[5, 2] = bad_price  # the untraded security, at bar 5
    results = dict(zip(RESULT_NAMES, _engine.account_range(1e4, 0.9, False, raw, close, np.full(s, 0.01),
                                                           0.001, 0.5)))
    equity, returns = results["equity_value_array"], results["returns_after_transaction_costs_array"]
    assert (equity[:5] > 0).all() and not equity[5:].any()
    assert results["total_pnl_after_transaction_costs_array"][5] == -equity[4]
    assert returns[4] == -1.0 and not returns[5:].any()
    assert not results["cumprod_returns_after_transaction_costs_array"][4:].any()
    for name, array in results.items():
        assert np.isfinite(array).all(), name
    # The bar that cannot be valued books nothing per security.
    for name in RESULT_NAMES[:8]:
        assert not results[name][5:].any(), name


def test_nan_equity_on_the_first_bar_is_a_ruin():
    raw = np.array([[1.0, -1.0], [1.0, -1.0], [1.0, -1.0]])
    close = np.array([[np.nan, 20.0], [10.0, 20.0], [10.0, 21.0]])
    results = _engine.account_range(1e4, 0.9, True, raw, close, np.zeros(2), 0.0, 0.0)
    equity, returns, cumprod = results[9], results[10], results[11]
    assert not equity.any() and returns.tolist() == [-1.0, 0.0] and cumprod.tolist() == [0.0, 0.0]


# ---------------------------------------------------------------- arguments

def _good_arguments():
    return dict(starting_equity=100.0, pct_equity_invested=0.9, scale_equity_to_traded_securities=True,
                raw_positions=np.ones((4, 3)), close_prices=np.ones((4, 3)), estimated_spread=np.zeros(3),
                pct_commissions=0.001, bid_ask_spread_pct_slippage=0.5)


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(close_prices=np.ones((4, 2))), ValueError),
        (dict(close_prices=np.ones((5, 3))), ValueError),
        (dict(raw_positions=np.ones(12)), ValueError),
        (dict(estimated_spread=np.zeros(4)), ValueError),
        (dict(estimated_spread=np.array([0.0, np.nan, 0.0])), ValueError),
        (dict(estimated_spread=np.array([0.0, -0.1, 0.0])), ValueError),
        (dict(starting_equity=0.0), ValueError),
        (dict(starting_equity=-5.0), ValueError),
        (dict(starting_equity=np.nan), ValueError),
        (dict(pct_commissions=np.nan), ValueError),
        (dict(bid_ask_spread_pct_slippage=np.inf), ValueError),
        (dict(raw_positions=np.ones((4, 3), dtype=np.int64)), TypeError),
        (dict(close_prices=np.ones((4, 6))[:, ::2]), TypeError),
        (dict(raw_positions=np.asfortranarray(np.ones((4, 3)))), TypeError),
    ],
    ids=["columns", "rows", "one-dimensional", "spread-length", "spread-nan", "spread-negative",
         "equity-zero", "equity-negative", "equity-nan", "commission-nan", "slippage-inf",
         "int64", "strided", "fortran"],
)
def test_bad_arguments_are_refused_with_a_clear_error(change, error):
    arguments = _good_arguments()
    arguments.update(change)
    with pytest.raises(error):
        _engine.account_range(**arguments)


def test_read_only_inputs_are_accepted_and_left_unchanged(rng):
    settings, raw, close, spread = _scenario(rng, "held", 50, 4)
    for array in (raw, close, spread):
        array.flags.writeable = False
    before = raw.copy(), close.copy()
    _engine_range(settings, raw, close, spread)
    np.testing.assert_array_equal(raw, before[0])
    np.testing.assert_array_equal(close, before[1])


def test_step_arguments_must_agree_with_their_shapes():
    with pytest.raises(ValueError):
        _engine.rebalance_and_mark_range(100.0, 0.9, True, np.ones((4, 3)), np.ones((4, 3)), 5, 3)
    with pytest.raises(ValueError):
        _engine.charge_transaction_costs(np.ones((4, 3)), np.zeros(3), 2, 0.001, 0.5)
    matrices = [np.zeros((4, 3)) for _ in range(7)]
    matrices[2].flags.writeable = False  # the cut-off writes into them
    with pytest.raises(ValueError):
        _engine.finish_range_after_costs(*matrices, 100.0, 4)
    with pytest.raises(ValueError):
        _engine.finish_range_after_costs(*[np.zeros((4, 3)) for _ in range(7)], 100.0, 3)
