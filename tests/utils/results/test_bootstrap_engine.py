"""The engine's bootstrap against the scikit-learn / numpy formulation it replaces."""

import numpy as np
import pandas as pd
import pytest

from tarnwick import _engine

FIRST_SEED = 69


def engine_bootstrap(returns, rounds, percentiles):
    return _engine.bootstrap_percentile_paths(
        np.ascontiguousarray(returns, dtype=np.float64), rounds, FIRST_SEED,
        np.asarray(percentiles, dtype=np.float64))


@pytest.mark.parametrize("n", [1, 2, 3, 7, 64, 257, 365])
def test_engine_equals_resample_loop(rng, resample_reference, n):
    returns = rng.normal(0.0005, 0.02, size=n)
    returns[rng.random(n) < 0.3] = 0.0  # inactive days, as in calendar-daily returns
    percentiles = [0, 5, 50, 95, 100, 37.5]
    rounds = 300
    chosen, samples, paths, ends = resample_reference(returns, rounds, percentiles)
    got_chosen, got_samples, got_paths = engine_bootstrap(returns, rounds, percentiles)
    np.testing.assert_array_equal(got_chosen, chosen)
    np.testing.assert_array_equal(got_samples, samples)
    np.testing.assert_array_equal(got_paths, paths)
    np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, FIRST_SEED), ends)


def test_indices_equal_legacy_randint_for_awkward_sizes():
    for n in [1, 2, 3, 4, 5, 127, 128, 129, 1000, 65537]:
        for seed in [0, 69, 70, 10068, 2**32 - 1]:
            expected = np.random.RandomState(seed).randint(0, n, size=n)
            np.testing.assert_array_equal(_engine.legacy_randint_indices(seed, n), expected)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_percentile_equals_numpy(rng):
    cases = [rng.normal(size=n) for n in (1, 2, 3, 10, 1001)]
    cases += [np.array([1.0, 1.0, 2.0, 2.0]), np.array([0.0, -0.0, 3.0]),
              np.array([1.0, np.inf, 2.0]), np.array([-np.inf, np.inf]), np.array([1.0, np.nan, 2.0]),
              rng.choice([0.9, 1.0, 1.3], size=100)]
    for values in cases:
        for p in [0, 0.1, 5, 12.5, 25, 49.99, 50, 50.01, 66.6, 75, 95, 99.9, 100]:
            np.testing.assert_array_equal(_engine.percentile_linear(values, p), np.percentile(values, p))
    with pytest.raises(ValueError, match=r"range \[0, 100\]"):
        _engine.percentile_linear(np.ones(3), 100.5)


def test_no_close_round_takes_the_nearest(resample_reference):
    # Two very different returns: the end values form three far-apart clusters,
    # and a percentile that interpolates between two of them is close to none.
    returns = np.array([0.5, -0.4])
    ends = resample_reference(returns, 200, [])[3]
    unmatched = [p for p in np.arange(1.0, 100.0, 0.5)
                 if not np.isclose(ends, np.percentile(ends, p), rtol=0.001, atol=0.001).any()]
    assert unmatched
    percentiles = unmatched[:3] + [50]
    expected = resample_reference(returns, 200, percentiles)
    got = engine_bootstrap(returns, 200, percentiles)
    assert (got[0] >= 0).all()
    for got_part, want in zip(got, expected):
        np.testing.assert_array_equal(got_part, want)


def test_constant_and_ruinous_returns(resample_reference):
    # All zero: every path is ones and round 0 wins every percentile.
    chosen, _, paths = engine_bootstrap(np.zeros(5), 50, [5, 95])
    np.testing.assert_array_equal(chosen, [0, 0])
    np.testing.assert_array_equal(paths, np.ones((2, 5)))
    # A return of -1 or less drives paths to zero or below; nothing is clipped.
    returns = np.array([0.1, -1.0, -1.5, 0.2])
    expected = resample_reference(returns, 120, [5, 50, 95])
    for got, want in zip(engine_bootstrap(returns, 120, [5, 50, 95]), expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_nan_end_values_select_nothing():
    returns = np.array([np.inf, -1.0, 0.5])  # inf * 0 gives NaN end values
    chosen, samples, paths = engine_bootstrap(returns, 40, [50])
    assert np.isnan(np.percentile(_engine.bootstrap_end_values(returns, 40, FIRST_SEED), 50))
    np.testing.assert_array_equal(chosen, [-1])
    assert samples.shape == (0, 3) and paths.shape == (0, 3)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _engine.bootstrap_percentile_paths(np.zeros(0), 10, 69, np.array([50.0])), "empty"),
        (lambda: _engine.bootstrap_percentile_paths(np.zeros(3), 0, 69, np.array([50.0])), "at least one round"),
        (lambda: _engine.bootstrap_percentile_paths(np.zeros(3), 10, 2**32 - 5, np.array([50.0])), "2\\*\\*32"),
        (lambda: _engine.bootstrap_percentile_paths(np.zeros(3), 10, 69, np.array([-1.0])), "range"),
        (lambda: _engine.bootstrap_percentile_paths(np.zeros((3, 1)), 10, 69, np.array([5.0])), "one-dimensional"),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_wrong_dtype_is_refused_and_read_only_input_accepted():
    with pytest.raises(TypeError):
        _engine.bootstrap_percentile_paths(np.zeros(3, dtype=np.float32), 10, 69, np.array([50.0]))
    returns = np.linspace(-0.01, 0.02, 9)
    returns.flags.writeable = False
    chosen, _, _ = _engine.bootstrap_percentile_paths(returns, 10, 69, np.array([50.0]))
    assert chosen.shape == (1,)


def test_results_step_hands_the_series_to_the_engine(resample_reference):
    from tarnwick.utils.results.brummage import _KEYWORDS, FactorResults

    obj = FactorResults(**dict.fromkeys(_KEYWORDS) | {"starting_equity": 0.0, "datetime_length": 0})
    obj._BOOTSTRAPPING_ROUNDS = 150
    step = getattr(obj, "__get_bootstrapped_cumprod_daily_returns")
    returns = pd.Series([0.01, np.nan, -0.02, 0.03, 0.0], index=pd.date_range("2024-01-02", periods=5))
    samples, paths = step(5, returns, [5, 95])
    chosen, want_samples, want_paths, _ = resample_reference(returns.fillna(0).values, 150, [5, 95])
    assert len(samples) == len(paths) == 2
    for got, want in zip(samples + paths, list(want_samples) + list(want_paths)):
        assert got.dtype == np.float64 and got.shape == (5,)
        np.testing.assert_array_equal(got, want)
    assert step(5, returns, []) == ([], [])
    assert step(0, returns.iloc[:0], [50]) == ([], [])  # no day to draw from
    with pytest.raises(ValueError, match="asked for 4 daily returns but the series holds 5"):
        step(4, returns, [50])
    with pytest.raises(ValueError, match="negative"):
        step(-1, returns, [50])
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        step(5, returns, None)
    with pytest.raises(ValueError, match=r"range \[0, 100\]"):
        step(5, returns, [101])


@pytest.mark.parametrize("n", [625, 1023, 1024, 1025, 1200, 2049, 2400])
def test_series_longer_than_a_block_of_draws_equal_resample(rng, resample_reference, n):
    # Past 624 draws a round continues its generator: several blocks, the
    # n-th accepted draw anywhere in the last one.
    returns = rng.normal(0.0004, 0.01, size=n)
    returns[rng.random(n) < 2 / 7] = 0.0
    percentiles = [5, 50, 95]
    chosen, samples, paths, ends = resample_reference(returns, 40, percentiles)
    for threads in (1, 4):
        np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, 40, FIRST_SEED, threads=threads), ends)
        got = _engine.bootstrap_percentile_paths(returns, 40, FIRST_SEED, np.array(percentiles, dtype=float),
                                                 threads=threads)
        for got_part, want in zip(got, (chosen, samples, paths)):
            np.testing.assert_array_equal(got_part, want)


@pytest.mark.parametrize("n", [1, 2, 5, 300, 700, 1500, 2600])
def test_any_thread_count_bootstraps_the_bits_of_one_thread(rng, n):
    returns = rng.normal(0.0005, 0.02, size=n)
    returns[rng.random(n) < 0.3] = 0.0
    percentiles = np.array([0, 5, 37.5, 50, 95, 100], dtype=float)
    for rounds in (1, 9, 333, 2000):
        ends = _engine.bootstrap_end_values(returns, rounds, FIRST_SEED)
        paths = _engine.bootstrap_percentile_paths(returns, rounds, FIRST_SEED, percentiles)
        for threads in (2, 3, 8, 16):
            np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, FIRST_SEED, threads=threads),
                                          ends)
            for got, want in zip(_engine.bootstrap_percentile_paths(returns, rounds, FIRST_SEED, percentiles,
                                                                    threads=threads), paths):
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("threads", [0, -3])
def test_thread_counts_below_one_are_refused(threads):
    with pytest.raises(ValueError, match="threads must be at least 1"):
        _engine.bootstrap_percentile_paths(np.zeros(3), 10, 69, np.array([50.0]), threads=threads)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        _engine.bootstrap_end_values(np.zeros(3), 10, 69, threads=threads)
