"""The walk's Johansen test, read from running sums as the window moves,
against statsmodels and against the engine's direct test, on long windows of
many generated series."""

import warnings

import numpy as np
import pytest
from statsmodels.tsa.vector_ar.vecm import coint_johansen

from tarnwick import _engine


def by_statsmodels(window_1, window_2, step):
    endog = np.column_stack((window_1[::step][1:], window_2[::step][1:]))
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = coint_johansen(endog=endog, det_order=1, k_ar_diff=0)
    verdict = result.max_eig_stat[0] >= result.max_eig_stat_crit_vals[0][0] and result.lr1[0] >= result.cvt[0][0]
    return np.array([result.evec[0][0], result.evec[1][0]]), bool(verdict)


def relative_gap(ours, theirs):
    return np.max(np.abs(np.asarray(ours) - theirs)) / np.max(np.abs(theirs))


def walk(rng, n, level, step_sd=0.012):
    return level + np.cumsum(rng.normal(0, step_sd, n))


def cointegrated(rng, n):
    trend = walk(rng, n, np.log(rng.uniform(20, 200)))
    spread = np.zeros(n)
    phi = rng.uniform(0.8, 0.98)
    for t in range(1, n):
        spread[t] = phi * spread[t - 1] + rng.normal(0, 0.01)
    return trend + 0.5 * spread, rng.uniform(0.6, 1.4) * trend - 0.5 * spread + rng.uniform(-0.5, 0.5)


def independent(rng, n):
    return walk(rng, n, np.log(rng.uniform(20, 200))), walk(rng, n, np.log(rng.uniform(20, 200)))


def trending(rng, n):
    # Strong drifts: the detrend removes almost all of each series.
    t = np.arange(n) / n
    return 3.0 + 1.5 * t + walk(rng, n, 0.0, 0.004), 4.5 - 0.8 * t + walk(rng, n, 0.0, 0.004)


def across_binades(rng, n):
    # Log prices from about 1.6 to 6: samples in three binades, so a window's
    # own scale differs from the whole series' one.
    drift = np.linspace(1.6, 6.0, n)
    return drift + walk(rng, n, 0.0, 0.004), 0.9 * drift + walk(rng, n, 0.2, 0.004)


def too_wide_for_one_scale(rng, n):
    # Log prices from 0.2 to 5: no one scale fits them, so each window is
    # imaged on its own.
    drift = np.linspace(0.2, 5.0, n)
    return drift + walk(rng, n, 0.0, 0.002), 1.1 * drift + walk(rng, n, 0.1, 0.002)


SERIES = [cointegrated, independent, trending, across_binades, too_wide_for_one_scale]


def window_starts(extra_rows):
    # Bar after bar, then jumps of a few bars (a pair held a position), then
    # a jump past half a window (the sums are rebuilt).
    return np.unique(np.concatenate([np.arange(0, 60), np.arange(60, extra_rows // 2, 7), [extra_rows - 1]]))


@pytest.mark.parametrize("window, step", [(250, 1), (1200, 1), (5000, 1), (480, 24), (2401, 8)])
@pytest.mark.parametrize("make", SERIES, ids=lambda f: f.__name__)
def test_moving_windows_give_statsmodels_hedge_ratios_and_verdicts(rng, make, window, step):
    extra_rows = 3 * window // 2 if step > 1 else 400
    log_1, log_2 = make(rng, window + extra_rows)
    starts = window_starts(extra_rows)
    hedge, verdict, moved = _engine.rolling_johansen(log_1, log_2, window, step, starts)
    if make is not too_wide_for_one_scale:
        # The sums moved with the window (each sampling phase starts with a build).
        assert moved >= len(starts) // 3
    for i in np.linspace(0, len(starts) - 1, 8).astype(int):
        s = starts[i]
        expected, expected_verdict = by_statsmodels(log_1[s:s + window], log_2[s:s + window], step)
        assert verdict[i] == expected_verdict
        assert relative_gap(hedge[i], expected) <= 1e-9
    for i, s in enumerate(starts):
        window_1, window_2 = log_1[s:s + window], log_2[s:s + window]
        # A function of the window only: what a live step computes from it alone.
        assert (hedge[i, 0], hedge[i, 1], verdict[i]) == _engine.johansen_of_window(window_1, window_2, step)
        direct = _engine.johansen(window_1, window_2, step)
        assert verdict[i] == direct[2]
        assert relative_gap(hedge[i], direct[:2]) <= 1e-10


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 0.0])
def test_a_bad_sample_sends_its_windows_to_the_direct_test(rng, bad):
    # A NaN, an infinite log close (a zero close) or a log close of exactly
    # 0 is never summed: every window holding it is the direct test's, and
    # the windows after it are read from the sums again.
    window = 120
    log_1, log_2 = cointegrated(rng, window + 200)
    log_2[150] = bad
    starts = np.arange(0, 200)
    hedge, verdict, moved = _engine.rolling_johansen(log_1, log_2, window, 1, starts)
    assert moved > 100
    for i, s in enumerate(starts):
        direct = _engine.johansen(log_1[s:s + window], log_2[s:s + window], 1)
        if s < 150 < s + window:
            assert (hedge[i, 0], hedge[i, 1], verdict[i]) == direct
        else:
            assert verdict[i] == direct[2] and relative_gap(hedge[i], direct[:2]) <= 1e-10


def test_degenerate_windows_fail_as_the_direct_test_does(rng):
    # A leg constant over part of the series, then a straight line: the sums
    # leave those windows to the direct test, which fails them.
    window = 100
    log_1, _ = cointegrated(rng, 400)
    log_2 = np.concatenate([np.full(200, np.log(42.0)), 3.0 + 0.002 * np.arange(200)])
    starts = np.arange(0, 300)
    hedge, verdict, _ = _engine.rolling_johansen(log_1, log_2, window, 1, starts)
    for i, s in enumerate(starts):
        direct = _engine.johansen(log_1[s:s + window], log_2[s:s + window], 1)
        if s + window <= 200 or s >= 199:  # samples from row s + 1 on
            assert direct == (0.0, 0.0, False)
            assert (hedge[i, 0], hedge[i, 1], verdict[i]) == direct
        else:
            assert verdict[i] == direct[2] and relative_gap(hedge[i], direct[:2]) <= 1e-10


def test_short_windows_and_bad_arguments(rng):
    log_1, log_2 = cointegrated(rng, 60)
    hedge, verdict, _ = _engine.rolling_johansen(log_1, log_2, 6, 1, np.arange(0, 50))
    assert not verdict.any() and not hedge.any()  # five samples: the test fails
    with pytest.raises(ValueError, match="within the series"):
        _engine.rolling_johansen(log_1, log_2, 30, 1, np.array([31]))
    with pytest.raises(ValueError, match="step"):
        _engine.rolling_johansen(log_1, log_2, 30, 0, np.array([0]))
    with pytest.raises(ValueError, match="differ in length"):
        _engine.johansen_of_window(log_1, log_2[1:], 1)
