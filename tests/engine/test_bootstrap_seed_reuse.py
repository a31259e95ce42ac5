"""The bootstrap keeps its seeds' first generator outputs for the process:
calls after the first reuse them and still draw what numpy draws."""

import numpy as np
import pytest
from sklearn.utils import resample

from tarnwick import _engine


def end_values_of_resample(returns, rounds, first_seed):
    return np.array([np.cumprod(1 + resample(returns, random_state=first_seed + k))[-1] for k in range(rounds)])


def returns_of(rng, n):
    returns = rng.normal(0.0004, 0.01, size=n)
    returns[rng.random(n) < 2 / 7] = 0.0
    return returns


def test_later_calls_reuse_the_seed_table_and_equal_resample(rng):
    # First call of a range builds; any number of days, and any run of seeds
    # within it, is served from it. The lengths straddle the rounds that need
    # more than one block of outputs (above about 430 days at a mask of 511).
    _engine.bootstrap_end_values(np.zeros(3), 1000, 69)
    built = _engine.bootstrap_seed_tables_built()
    for n, rounds, first_seed in [(1, 40, 69), (2, 300, 69), (61, 250, 500), (365, 120, 69), (430, 90, 900),
                                  (500, 60, 69), (1000, 30, 1039), (257, 1000, 69)]:
        returns = returns_of(rng, n)
        np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, first_seed),
                                      end_values_of_resample(returns, rounds, first_seed))
        # The same call again gives the same bits.
        np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, first_seed),
                                      _engine.bootstrap_end_values(returns, rounds, first_seed))
    assert _engine.bootstrap_seed_tables_built() == built


def test_seeds_outside_the_table_rebuild_it_and_stay_exact(rng):
    returns = returns_of(rng, 40)
    _engine.bootstrap_end_values(returns, 100, 20_000)  # a range no earlier call covers
    built = _engine.bootstrap_seed_tables_built()
    for rounds, first_seed in [(150, 20_000), (20, 19_990), (20, 2**32 - 20)]:
        np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, first_seed),
                                      end_values_of_resample(returns, rounds, first_seed))
        built += 1
        assert _engine.bootstrap_seed_tables_built() == built


@pytest.mark.parametrize("rounds", [1, 7, 8, 9, 17])
def test_round_counts_off_the_side_by_side_width(rng, rounds):
    # Rounds run eight side by side; the last group is partly empty.
    returns = returns_of(rng, 33)
    np.testing.assert_array_equal(_engine.bootstrap_end_values(returns, rounds, 4242),
                                  end_values_of_resample(returns, rounds, 4242))


def test_paths_from_the_table_equal_numpy_legacy_generator(rng):
    returns = returns_of(rng, 90)
    chosen, samples, paths = _engine.bootstrap_percentile_paths(returns, 500, 69, np.array([5.0, 50.0, 95.0]))
    for k, sample, path in zip(chosen, samples, paths):
        indices = np.random.RandomState(69 + int(k)).randint(0, len(returns), size=len(returns))
        np.testing.assert_array_equal(sample, returns[indices])
        np.testing.assert_array_equal(path, np.cumprod(1 + returns[indices]))
