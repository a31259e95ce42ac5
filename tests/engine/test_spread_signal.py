import numpy as np
import pytest

from oracles_signal import volatility_multiplier_oracle, zscore_oracle
from tarnwick import _engine


def awkward_spread(rng, n):
    # Levels and scales that make the summation order show in the last bits.
    return rng.uniform(-50, 50) + rng.standard_normal(n).cumsum() * 10 ** rng.uniform(-6, 2)


def test_zscore_is_numpy_bit_for_bit(rng):
    for _ in range(3000):
        n = int(rng.integers(1, 600))
        spread = awkward_spread(rng, n)
        halflife = int(rng.integers(-3, 120))
        multiplier = float(rng.uniform(0.01, 10))
        max_window = int(rng.integers(30, 700))
        cointegrated = bool(rng.random() < 0.9)
        ours = _engine.newest_zscore(spread, halflife, multiplier, cointegrated, max_window)
        assert ours == zscore_oracle(halflife, spread, multiplier, cointegrated, max_window)


@pytest.mark.parametrize(
    "halflife, multiplier, cointegrated, max_window",
    [(0, 3.0, True, 500), (-4, 3.0, True, 500), (50, 3.0, True, 149), (10, 3.0, False, 500)],
    ids=["halflife-0", "negative-halflife", "window-above-max", "not-cointegrated"],
)
def test_pairs_that_may_not_trade_have_zscore_zero(rng, halflife, multiplier, cointegrated, max_window):
    spread = awkward_spread(rng, 200)
    assert _engine.newest_zscore(spread, halflife, multiplier, cointegrated, max_window) == (0.0, spread[-1], 0.0)


def test_window_is_at_least_thirty_and_at_most_the_spread():
    spread = np.arange(50, dtype=np.float64) ** 1.5
    short = _engine.newest_zscore(spread, 1, 2.0, True, 500)  # int(2 * 1) -> 30
    assert short[2] == np.std(spread[-30:])
    whole = _engine.newest_zscore(spread, 40, 2.0, True, 500)  # 80 > 50 values: all of them
    assert whole[2] == np.std(spread)


def test_constant_spread_has_zscore_zero():
    assert _engine.newest_zscore(np.full(60, 2.5), 10, 3.0, True, 500) == (0.0, 2.5, 0.0)


def test_infinite_window_product_raises_like_int():
    with pytest.raises(OverflowError):
        _engine.newest_zscore(np.ones(40), 10, 1e308 * 10, True, 500)


def test_volatility_multiplier_is_numpy_bit_for_bit(rng):
    params = {}
    for _ in range(1500):
        n = int(rng.integers(2, 500))
        spread = awkward_spread(rng, n)
        halflife = int(rng.integers(-5, 150))
        params["rolling_volatility_halflife_multiplier"] = float(rng.uniform(0.01, 10))
        value, failure = _engine.volatility_multiplier(spread, halflife,
                                                       params["rolling_volatility_halflife_multiplier"])
        assert failure == 0
        assert value == volatility_multiplier_oracle(params, spread, halflife)


@pytest.mark.parametrize(
    "length, halflife, multiplier, window",
    [(31, 100, 5.0, 2), (31, 1, 1.0, 2), (100, 3, 0.5, 2), (100, 500, 1.0, 70), (100, 10, 2.5, 25)],
    ids=["L31", "product-below-2", "tiny-product", "capped-at-L-30", "plain"],
)
def test_volatility_window(length, halflife, multiplier, window):
    spread = np.sin(np.arange(length, dtype=np.float64) * 0.37) + 0.01 * np.arange(length)
    rolling = np.lib.stride_tricks.sliding_window_view(spread, window).std(axis=-1)
    expected = 1 + rolling[-1] / np.mean(rolling)
    assert _engine.volatility_multiplier(spread, halflife, multiplier) == (expected, 0)


def test_constant_spread_multiplier_is_one():
    assert _engine.volatility_multiplier(np.full(80, 1.25), 10, 2.0) == (1.0, 0)


def test_spread_shorter_than_two_fails_softly():
    # sliding_window_view refuses a window longer than the spread: 0.0, reported
    assert _engine.volatility_multiplier(np.ones(1), 10, 2.0) == (0.0, 4)


@pytest.mark.parametrize(
    "position, entry, take_profit, stop_loss, time_stop, value, expected",
    [
        # long: take-profit, then stop-loss, then time stop
        (1, 1.0, 1.2, 0.9, 5.0, 1.25, (0, 1, 0.25)),
        (1, 1.0, 1.2, 0.9, 5.0, 1.2, (0, 1, 0.19999999999999996)),  # on the level counts
        (1, 1.0, 1.2, 0.9, 5.0, 0.85, (0, 0, -0.15000000000000002)),
        (1, 1.0, 1.2, 0.9, 5.0, 1.1, (1, None, 0.0)),
        (1, 1.0, 1.2, 0.9, 0.0, 1.1, (0, 1, 0.10000000000000009)),
        (1, 1.0, 1.2, 0.9, -0.5, 1.0, (0, 0, 0.0)),  # time stop with return exactly 0: a loss
        (1, 1.0, 0.9, 1.1, 5.0, 1.0, (0, 1, 0.0)),  # both levels crossed: take-profit wins
        # short: mirrored
        (-1, 1.0, 0.8, 1.1, 5.0, 0.7, (0, 1, 0.30000000000000004)),
        (-1, 1.0, 0.8, 1.1, 5.0, 1.1, (0, 0, -0.10000000000000009)),
        (-1, 1.0, 0.8, 1.1, 0.0, 0.9, (0, 1, 0.09999999999999998)),
        (-1, 1.0, 0.8, 1.1, 3.0, 0.9, (-1, None, 0.0)),
        # a negative entry value: returns keep their sign meaning
        (1, -2.0, -1.0, -3.0, 5.0, -0.5, (0, 1, 0.75)),
        (-1, -2.0, -3.0, -1.0, 5.0, -0.5, (0, 0, -0.75)),
        # entry value exactly 0: the return is 0.0, the label by the usual rule
        (1, 0.0, 0.5, -0.5, 5.0, 0.6, (0, 1, 0.0)),
        (-1, 0.0, -0.5, 0.5, 5.0, 0.6, (0, 0, 0.0)),
        (1, 0.0, 0.5, -0.5, 0.0, 0.2, (0, 0, 0.0)),
    ],
)
def test_barrier_crossing(position, entry, take_profit, stop_loss, time_stop, value, expected):
    assert _engine.barrier_crossing(position, entry, take_profit, stop_loss, time_stop, value) == expected
