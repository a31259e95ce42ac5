import numpy as np
import pytest

from tarnwick import _engine

LENGTHS = [0, 1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 255, 256, 257, 1000, 10_000, 100_003]


def _awkward_values(rng, n):
    # Magnitudes spread over fifteen decades, so naive left-to-right summation
    # differs from numpy's pairwise order in the last bits.
    return rng.standard_normal(n) * 10.0 ** rng.uniform(-5, 10, n)


@pytest.mark.parametrize("n", LENGTHS)
def test_reductions_equal_numpy_bit_for_bit(rng, n):
    for _ in range(5):
        values = _awkward_values(rng, n)
        assert _engine.pairwise_sum(values) == np.sum(values)
        if n:
            assert _engine.mean(values) == np.mean(values)
            assert _engine.population_std(values) == np.std(values)


def test_pairwise_order_differs_from_naive_order():
    # Left to right, every 1e-16 vanishes against 1.0; pairwise they add up first.
    values = np.concatenate([[1.0], np.full(1000, 1e-16)])
    naive = 0.0
    for v in values:
        naive += v
    assert naive == 1.0
    assert _engine.pairwise_sum(values) == np.sum(values) > 1.0


@pytest.mark.parametrize(
    "values",
    [[-0.0], [-0.0] * 9, [np.nan, 1.0], [np.inf, 1.0], [np.inf, -np.inf], [1e308, 1e308]],
    ids=["neg-zero", "neg-zeros", "nan", "inf", "inf-minus-inf", "overflow"],
)
def test_special_values_follow_numpy(values):
    a = np.array(values)
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(_engine.pairwise_sum(a), np.sum(a))
        np.testing.assert_array_equal(_engine.mean(a), np.mean(a))
        np.testing.assert_array_equal(_engine.population_std(a), np.std(a))
        assert np.signbit(_engine.pairwise_sum(a)) == np.signbit(np.sum(a))


def test_empty_mean_and_std_are_nan():
    empty = np.array([], dtype=np.float64)
    assert np.isnan(_engine.mean(empty)) and np.isnan(_engine.population_std(empty))


@pytest.mark.parametrize(
    "bad",
    [np.arange(5), np.ones((2, 2)), np.ones(10)[::2], [1.0, 2.0]],
    ids=["int64", "2-d", "strided", "list"],
)
def test_engine_refuses_arrays_it_would_have_to_copy(bad):
    with pytest.raises((TypeError, ValueError)):
        _engine.pairwise_sum(bad)


def test_read_only_inputs_are_accepted():
    values = np.arange(10, dtype=np.float64)
    values.flags.writeable = False
    assert _engine.pairwise_sum(values) == 45.0
