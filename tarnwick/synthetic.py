"""Seeded synthetic OHLCV frames for examples, tests and benchmarks.

The frames have the package's OHLCV layout (five float columns per security,
``<name>_open``, ``_high``, ``_low``, ``_close``, ``_volume``, grouped per
security) on a UTC-aware index.

What is planted: the first ``2 * n_cointegrated_pairs`` securities form
cointegrated pairs, security 2k with security 2k + 1. Both legs of a pair share
a stochastic trend in log price (the second leg with a loading drawn in 0.6 to
1.4) and differ by a stationary AR(1) spread whose standard deviation is about
two and a half bar moves and whose half-life is drawn uniformly from
``half_life_range`` bars. Every other security is an independent random walk,
so every pair that is not planted is not cointegrated.

How detectable the pairs are depends on the half-life: with the default 5 to 40
bars a rolling Johansen test on windows of a few hundred bars accepts a planted
pair hardly more often than an independent one; with 2 to 8 bars it accepts the
planted pairs in most windows of 60 bars and more.
"""

from __future__ import annotations

import numpy as np
import pandas as pd


def _bar_index(n_bars: int, resolution_in_mins: int, start: str) -> pd.DatetimeIndex:
    if resolution_in_mins == 1440:
        # Weekday sessions, as equity data comes.
        return pd.bdate_range(start=start, periods=n_bars, tz="UTC", unit="ns")
    return pd.date_range(
        start=start, periods=n_bars, freq=pd.Timedelta(minutes=resolution_in_mins), tz="UTC", unit="ns"
    )


def security_names(n_securities: int) -> list[str]:
    return ["SEC%02d" % i for i in range(n_securities)]


def make_ohlcv_frame(
    n_securities: int = 6,
    n_bars: int = 1500,
    resolution_in_mins: int = 1440,
    n_cointegrated_pairs: int = 2,
    seed: int = 0,
    start: str = "2015-01-05",
    daily_volatility: float = 0.015,
    half_life_range: tuple[float, float] = (5.0, 40.0),
) -> pd.DataFrame:
    """A realistic OHLCV frame with ``n_cointegrated_pairs`` truly cointegrated
    pairs (securities 2k and 2k + 1) whose spreads revert with a half-life
    drawn uniformly from ``half_life_range`` bars; see the module docstring."""
    if n_securities < 1 or n_bars < 2:
        raise ValueError("need at least one security and two bars")
    if 2 * n_cointegrated_pairs > n_securities:
        raise ValueError("n_cointegrated_pairs needs two securities per pair")
    shortest_half_life, longest_half_life = (float(bound) for bound in half_life_range)
    if not 0.0 < shortest_half_life <= longest_half_life < np.inf:
        raise ValueError(
            "half_life_range must be two finite bar counts with 0 < low <= high, got %r" % (half_life_range,)
        )
    rng = np.random.default_rng(seed)
    bars_per_day = 1440.0 / resolution_in_mins if resolution_in_mins < 1440 else 1.0
    sigma = daily_volatility / np.sqrt(bars_per_day)

    log_close = np.empty((n_bars, n_securities))
    for p in range(n_cointegrated_pairs):
        trend = np.cumsum(rng.normal(0.0002 / bars_per_day, sigma, n_bars))
        half_life = rng.uniform(shortest_half_life, longest_half_life)
        phi = 0.5 ** (1.0 / half_life)
        # Stationary spread with a standard deviation of a few daily moves.
        shock_sd = 2.5 * sigma * np.sqrt(1.0 - phi * phi)
        spread = np.empty(n_bars)
        spread[0] = rng.normal(0.0, 2.5 * sigma)
        shocks = rng.normal(0.0, shock_sd, n_bars)
        for t in range(1, n_bars):
            spread[t] = phi * spread[t - 1] + shocks[t]
        beta = rng.uniform(0.6, 1.4)
        level_a, level_b = np.log(rng.uniform(20.0, 200.0, 2))
        log_close[:, 2 * p] = level_a + trend + 0.5 * spread
        log_close[:, 2 * p + 1] = level_b + beta * trend - 0.5 * spread
    for s in range(2 * n_cointegrated_pairs, n_securities):
        log_close[:, s] = np.log(rng.uniform(10.0, 300.0)) + np.cumsum(rng.normal(0.0, sigma, n_bars))

    fair_close = np.exp(log_close)
    gap = np.exp(rng.normal(0.0, 0.25 * sigma, (n_bars, n_securities)))
    fair_open = np.vstack([fair_close[:1] * gap[:1], fair_close[:-1] * gap[1:]])
    # Trades print at the bid or the ask: closes and opens bounce around the fair
    # price by half a spread and highs and lows reach the quotes, which is what
    # close-high-low spread estimators read.
    close_shape = fair_close.shape
    half_spread = rng.uniform(0.001, 0.003, n_securities)

    def at_bid_or_ask(fair):
        return fair * np.exp(half_spread * rng.choice([-1.0, 1.0], close_shape))

    close, open_ = at_bid_or_ask(fair_close), at_bid_or_ask(fair_open)
    top = np.maximum(fair_open, fair_close) * np.exp(
        half_spread + np.abs(rng.normal(0.0, 0.5 * sigma, close_shape))
    )
    bottom = np.minimum(fair_open, fair_close) * np.exp(
        -half_spread - np.abs(rng.normal(0.0, 0.5 * sigma, close_shape))
    )
    volume = np.exp(rng.normal(13.0, 0.4, close_shape)) / bars_per_day

    columns = {}
    for i, name in enumerate(security_names(n_securities)):
        columns[name + "_open"] = open_[:, i]
        columns[name + "_high"] = top[:, i]
        columns[name + "_low"] = bottom[:, i]
        columns[name + "_close"] = close[:, i]
        columns[name + "_volume"] = volume[:, i]
    return pd.DataFrame(columns, index=_bar_index(n_bars, resolution_in_mins, start))
