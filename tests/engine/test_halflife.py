import numpy as np
import pytest

from oracles_signal import halflife_oracle
from tarnwick import _engine


def ar_spread(rng, n):
    phi = rng.uniform(0.2, 1.1)
    spread = np.empty(n)
    spread[0] = rng.normal()
    shocks = rng.normal(0, 10 ** rng.uniform(-4, 1), n)
    for t in range(1, n):
        spread[t] = phi * spread[t - 1] + shocks[t]
    return spread * 10 ** rng.uniform(-3, 3) + rng.uniform(-5, 5)


def test_half_life_equals_scikit_learn(rng):
    # LinearRegression's slope and -int(ln 2 / slope), on mean-reverting,
    # random-walk and explosive spreads of every scale.
    for _ in range(1500):
        window = int(rng.integers(2, 400))
        spread = ar_spread(rng, window)
        assert _engine.half_life(True, window, spread) == halflife_oracle(True, window, spread)


def test_slope_matches_scikit_learn_closely(rng):
    from sklearn.linear_model import LinearRegression

    for _ in range(200):
        spread = ar_spread(rng, int(rng.integers(3, 300)))
        lagged = spread[:-1]
        slope = LinearRegression().fit(lagged.reshape(-1, 1), spread[1:] - lagged).coef_[0]
        np.testing.assert_allclose(_engine.half_life_slope(spread), slope, rtol=1e-10, atol=1e-300)


def geometric(ratio, n=40, start=1.0, shift=0.0):
    return start * ratio ** np.arange(n, dtype=np.float64) + shift


@pytest.mark.parametrize(
    "spread, window, expected",
    [
        (geometric(0.9), 40, 6),  # slope -0.1
        (geometric(0.4), 40, 1),  # slope -0.6
        (geometric(1.1), 40, -6),  # explosive: slope 0.1
        (geometric(0.3), 40, 0),  # slope -0.7 < -ln 2
        (np.full(40, 3.5), 40, 0),  # constant: slope 0, ln 2 / 0 has no integer part
        (geometric(0.9)[:39], 40, 0),  # one value short of the window
        (geometric(0.9, n=41), 40, 0),  # one value too many
        (np.concatenate([geometric(0.9, n=20), [np.nan], geometric(0.9, n=19)]), 40, 0),
        (np.concatenate([geometric(0.9, n=39), [np.inf]]), 40, 0),
        (geometric(0.9, n=1), 1, 0),
        (geometric(0.9, n=2), 2, 0),
    ],
    ids=["ar-0.9", "ar-0.4", "growth-10pct", "ar-0.3", "constant", "short", "long", "nan", "inf", "w1", "w2"],
)
def test_half_life_cases(spread, window, expected):
    assert _engine.half_life(True, window, spread) == expected
    assert halflife_oracle(True, window, spread) == expected


def test_slope_with_intercept_is_fitted_separately():
    # s(t) - s(t-1) = -0.05 s(t-1) + 0.2: slope -0.05, half-life 13.
    spread = np.empty(60)
    spread[0] = 10.0
    for t in range(1, 60):
        spread[t] = spread[t - 1] - 0.05 * spread[t - 1] + 0.2
    assert _engine.half_life(True, 60, spread) == 13


def test_not_cointegrated_is_zero_whatever_the_spread():
    assert _engine.half_life(False, 40, geometric(0.9)) == 0


def test_quotient_outside_int64_is_zero():
    # A slope of about 1e-20 gives ln 2 / slope far beyond int64.
    spread = 1.0 + 1e-20 * np.arange(40, dtype=np.float64) ** 2
    assert _engine.half_life(True, 40, spread) == halflife_oracle(True, 40, spread) == 0


def test_ln2_is_numpy_log_2():
    # -int(ln 2 / -ln 2 * k) must truncate the same way as numpy's constant.
    slope = -np.log(2) / 7.0
    spread = np.empty(200)
    spread[0] = 1.0
    for t in range(1, 200):
        spread[t] = spread[t - 1] * (1 + slope)
    assert _engine.half_life(True, 200, spread) == halflife_oracle(True, 200, spread)
