import warnings
from decimal import Decimal, localcontext

import numpy as np
import pytest
from statsmodels.tsa.coint_tables import c_sja, c_sjt
from statsmodels.tsa.vector_ar.vecm import coint_johansen

from tarnwick import _engine


def statsmodels_johansen(log_1, log_2, step):
    """(h1, h2, verdict) of coint_johansen on the subsampled windows, or None
    when statsmodels raises."""
    endog = np.column_stack((log_1[::step][1:], log_2[::step][1:]))
    try:
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = coint_johansen(endog=endog, det_order=1, k_ar_diff=0)
    except Exception:
        return None
    verdict = (float(result.max_eig_stat[0]) >= float(result.max_eig_stat_crit_vals[0][0])
               and float(result.lr1[0]) >= float(result.cvt[0][0]))
    return float(result.evec[0][0]), float(result.evec[1][0]), verdict


def exact_johansen(series_1, series_2):
    """(h1, h2, verdict) of the same test in 60-digit decimal arithmetic on
    the given samples: the reference where statsmodels' float64 rounding
    shows."""
    with localcontext() as ctx:
        ctx.prec = 60
        n = len(series_1)
        xs = [Decimal(float(v)) for v in np.linspace(-1, 1, n)]

        def detrend(values):
            y = [Decimal(float(v)) for v in values]
            mx, my = sum(xs) / n, sum(y) / n
            slope = sum((x - mx) * (v - my) for x, v in zip(xs, y)) / sum((x - mx) ** 2 for x in xs)
            return [(v - my) - slope * (x - mx) for x, v in zip(xs, y)]

        def demean(values):
            m = sum(values) / len(values)
            return [v - m for v in values]

        e1, e2 = detrend(series_1), detrend(series_2)
        d1 = demean([e1[i + 1] - e1[i] for i in range(n - 1)])
        d2 = demean([e2[i + 1] - e2[i] for i in range(n - 1)])
        l1, l2 = demean(e1[1:]), demean(e2[1:])
        t = n - 1

        def moments(a, b):
            dot = lambda u, v: sum(x * y for x, y in zip(u, v)) / t  # noqa: E731
            return [[dot(a[0], b[0]), dot(a[0], b[1])], [dot(a[1], b[0]), dot(a[1], b[1])]]

        def mul(p, q):
            return [[sum(p[i][k] * q[k][j] for k in range(2)) for j in range(2)] for i in range(2)]

        def inv(p):
            det = p[0][0] * p[1][1] - p[0][1] * p[1][0]
            return [[p[1][1] / det, -p[0][1] / det], [-p[1][0] / det, p[0][0] / det]]

        skk, sk0, s00 = moments((l1, l2), (l1, l2)), moments((l1, l2), (d1, d2)), moments((d1, d2), (d1, d2))
        a = mul(inv(skk), mul(sk0, mul(inv(s00), [[sk0[0][0], sk0[1][0]], [sk0[0][1], sk0[1][1]]])))
        tr, det = a[0][0] + a[1][1], a[0][0] * a[1][1] - a[0][1] * a[1][0]
        root = (tr * tr - 4 * det).sqrt()
        lam_1, lam_2 = (tr + root) / 2, (tr - root) / 2
        v = [a[0][1], lam_1 - a[0][0]]
        if abs(v[0]) + abs(v[1]) < abs(lam_1 - a[1][1]) + abs(a[1][0]):
            v = [lam_1 - a[1][1], a[1][0]]
        norm = (sum(v[i] * skk[i][j] * v[j] for i in range(2) for j in range(2))).sqrt()
        v = [x / norm for x in v]
        if v[0] < 0:
            v = [-x for x in v]
        max_eigen = -t * (1 - lam_1).ln()
        trace = max_eigen - t * (1 - lam_2).ln()
        return float(v[0]), float(v[1]), bool(max_eigen >= Decimal("15.0006") and trace >= Decimal("16.1619"))


def hedge_error(ours, theirs):
    """Largest difference of the hedge ratios relative to the larger one."""
    h1, h2 = ours[:2]
    e1, e2 = theirs[:2]
    scale = max(abs(e1), abs(e2))
    if abs(e1) < 1e-9 * scale and h2 * e2 < 0:
        # The vector is signed by its first entry; an entry that is zero to
        # rounding leaves the sign to noise (same spread up to sign, same
        # positions).
        h1, h2 = -h1, -h2
    return max(abs(h1 - e1), abs(h2 - e2)) / scale


def agree(ours, theirs, rtol=1e-9):
    return ours[2] == theirs[2] and hedge_error(ours, theirs) <= rtol


def random_walk(rng, n, step_sd=0.015):
    return np.log(rng.uniform(10, 300)) + np.cumsum(rng.normal(0, step_sd, n))


def cointegrated(rng, n):
    trend = random_walk(rng, n)
    phi = rng.uniform(0.5, 0.97)
    spread = np.zeros(n)
    for t in range(1, n):
        spread[t] = phi * spread[t - 1] + rng.normal(0, 0.01)
    return trend + 0.5 * spread, rng.uniform(0.5, 1.5) * trend - 0.5 * spread + rng.uniform(-1, 1)


def independent(rng, n):
    return random_walk(rng, n), random_walk(rng, n)


def tight_pair(rng, n):
    # Spread noise a fifth of one bar's move: a near-singular but still
    # well-resolved moment matrix.
    trend = random_walk(rng, n)
    return trend, 1.3 * trend + 0.5 + rng.normal(0, 3e-3, n)


def collinear_pair(rng, n):
    # Spread noise 1e-6: statsmodels' moment-matrix inverses lose most digits.
    trend = random_walk(rng, n)
    return trend, 1.3 * trend + 0.5 + rng.normal(0, 1e-6, n)


def tick_rounded(rng, n):
    # Illiquid prices: long runs of equal closes on a coarse tick.
    a = np.log(np.round(np.exp(random_walk(rng, n, 0.004)) * 4) / 4)
    b = np.log(np.round(np.exp(random_walk(rng, n, 0.004)) * 4) / 4)
    return a, b


def trending(rng, n):
    t = np.arange(n) * 0.01
    return 3 + t + rng.normal(0, 1e-3, n), 2 + 0.5 * t + rng.normal(0, 1e-3, n)


def nearly_flat_leg(rng, n):
    return random_walk(rng, n), np.log(50.0) + np.cumsum(rng.normal(0, 1e-4, n))


CATEGORIES = [cointegrated, independent, tight_pair, collinear_pair, tick_rounded, trending, nearly_flat_leg]


@pytest.mark.parametrize("step", [1, 3, 7])
@pytest.mark.parametrize("make", CATEGORIES, ids=lambda f: f.__name__)
def test_johansen_matches_statsmodels(rng, make, step):
    # 7 categories x 3 steps x 150 windows: about three thousand windows.
    disagreements = 0
    for _ in range(150):
        # At least six samples after subsampling; short samples are the
        # near-degenerate end of the range.
        samples = int(rng.choice([rng.integers(6, 10), rng.integers(10, 300)]))
        window = samples * step + int(rng.integers(1, step + 1))
        log_1, log_2 = make(rng, window)
        expected = statsmodels_johansen(log_1, log_2, step)
        ours = _engine.johansen(log_1, log_2, step)
        sampled = np.column_stack((log_1[::step][1:], log_2[::step][1:]))
        if np.any(np.all(sampled == sampled[0], axis=0)):
            # a constant leg: statsmodels raises or returns noise
            assert ours == (0.0, 0.0, False)
            continue
        if expected is None and ours == (0.0, 0.0, False):
            continue
        if expected is None or not agree(ours, expected):
            # Only where statsmodels' own rounding shows (or its Cholesky step
            # fails): the engine must then give the exact verdict and be
            # closer to the exact hedge ratios than statsmodels.
            disagreements += 1
            exact = exact_johansen(sampled[:, 0], sampled[:, 1])
            assert ours[2] == exact[2]
            error = hedge_error(ours, exact)
            assert error <= 1e-9 or (expected is None and error <= 1e-7) or (
                error <= 1e-7 and error < hedge_error(expected, exact))
    if make is not collinear_pair:
        # Elsewhere statsmodels' rounding shows only now and then (short samples).
        assert disagreements <= 3


def test_statistics_follow_statsmodels(rng):
    for _ in range(50):
        a, b = cointegrated(rng, int(rng.integers(30, 200)))
        result = coint_johansen(endog=np.column_stack((a, b)), det_order=1, k_ar_diff=0)
        ours = _engine.johansen_statistics(a, b)
        np.testing.assert_allclose(ours["eigenvalues"], result.eig, rtol=1e-10, atol=1e-14)
        np.testing.assert_allclose(ours["trace_statistic"], result.lr1[0], rtol=1e-9)
        np.testing.assert_allclose(ours["max_eigen_statistic"], result.max_eig_stat[0], rtol=1e-9)
        # statsmodels signs the first eigenvector so that its first entry is positive
        assert ours["hedge_ratios"][0] > 0


def test_critical_values_are_statsmodels_90_percent_for_two_series_with_trend():
    # The engine's thresholds, seen through a verdict that flips exactly there.
    assert c_sjt(2, 1)[0] == 16.1619 and c_sja(2, 1)[0] == 15.0006


@pytest.mark.parametrize("window, step, rows", [(31, 1, list(range(1, 31))), (31, 7, [7, 14, 21, 28]),
                                                (30, 7, [7, 14, 21, 28]), (29, 7, [7, 14, 21, 28])])
def test_samples_are_rows_step_2step_and_on(rng, window, step, rows):
    a, b = cointegrated(rng, window)
    expected = _engine.johansen_statistics(np.ascontiguousarray(a[rows]), np.ascontiguousarray(b[rows]))
    if not expected["computed"]:
        assert _engine.johansen(a, b, step) == (0.0, 0.0, False)
        return
    assert _engine.johansen(a, b, step) == (*expected["hedge_ratios"], expected["is_cointegrated"])
    # Rows off the sampling grid, row 0 included, play no part.
    other = np.setdiff1d(np.arange(window), rows)
    a[other], b[other] = 0.0, np.nan
    assert _engine.johansen(a, b, step) == (*expected["hedge_ratios"], expected["is_cointegrated"])


def affine_legs(rng, n):
    a = random_walk(rng, n)
    return a, 2.0 * a - 1.0


def constant_leg(rng, n):
    return random_walk(rng, n), np.full(n, np.log(42.0))


def straight_line_leg(rng, n):
    return random_walk(rng, n), 3.0 + 0.002 * np.arange(n)


def nan_leg(rng, n):
    a, b = cointegrated(rng, n)
    b[n // 2] = np.nan
    return a, b


def infinite_leg(rng, n):
    a, b = cointegrated(rng, n)
    a[3] = -np.inf  # the log of a zero close
    return a, b


@pytest.mark.parametrize("make", [affine_legs, constant_leg, straight_line_leg, nan_leg, infinite_leg],
                         ids=lambda f: f.__name__)
def test_degenerate_windows_fail_the_test(rng, make):
    # statsmodels returns rounding noise (or raises) here; the engine fails.
    for n in (40, 250):
        a, b = make(rng, n)
        assert _engine.johansen(a, b, 1) == (0.0, 0.0, False)


@pytest.mark.parametrize("level, n", [(np.log(100.0), 7), (0.1, 20), (np.log(7.3), 250)])
def test_constant_leg_fails_at_any_level_and_length(rng, level, n):
    # What statsmodels does here depends on the LAPACK build (noise on some
    # machines, an exception on others); only the engine's verdict is fixed.
    a, b = random_walk(rng, n), np.full(n, level)
    assert _engine.johansen(a, b, 1) == (0.0, 0.0, False)
    assert _engine.johansen(b, a, 1) == (0.0, 0.0, False)


@pytest.mark.parametrize("samples", [0, 1, 2, 3, 4, 5])
def test_fewer_than_six_samples_fail(rng, samples):
    # With five samples or fewer the largest canonical correlation is 1 by
    # construction; statsmodels answers noise or raises.
    a, b = cointegrated(rng, 200)
    step = 7
    window = samples * step + 1
    assert _engine.johansen(a[:window], b[:window], step) == (0.0, 0.0, False)


def test_step_of_window_size_or_more_leaves_no_sample(rng):
    a, b = cointegrated(rng, 31)
    assert _engine.johansen(a, b, 31) == (0.0, 0.0, False)
    assert _engine.johansen(a, b, 40) == (0.0, 0.0, False)


@pytest.mark.parametrize(
    "args, error",
    [((np.zeros(5), np.zeros(6), 1), ValueError), ((np.zeros(5), np.zeros(5), 0), ValueError),
     ((np.zeros((5, 1)), np.zeros(5), 1), ValueError), ((np.arange(5), np.zeros(5), 1), TypeError)],
    ids=["lengths", "step-0", "2-d", "int64"],
)
def test_bad_arguments_are_refused(args, error):
    with pytest.raises(error):
        _engine.johansen(*args)


def test_read_only_inputs_are_accepted(rng):
    a, b = cointegrated(rng, 100)
    expected = _engine.johansen(a, b, 1)
    a.flags.writeable = b.flags.writeable = False
    assert _engine.johansen(a, b, 1) == expected
