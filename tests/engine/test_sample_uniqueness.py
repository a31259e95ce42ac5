import numpy as np
import pytest

from oracles_uniqueness import average_uniqueness_pandas
from tarnwick import _engine


def overlapping_samples(rng, bars, samples, repeats=False, gaps=False):
    """Integer bar times (repeated or with gaps when asked) and spans that each
    hold at least one bar; bounds fall on bar times or between them."""
    steps = rng.integers(0 if repeats else 1, 4 if gaps else 2, bars - 1)
    bar_times = np.concatenate([[rng.integers(-50, 50)], steps]).cumsum().astype(np.int64)
    first = rng.integers(0, bars, samples)
    last = np.minimum(first + rng.geometric(rng.uniform(0.02, 0.5), samples) - 1, bars - 1)
    # Half the bounds move off the bar times, outward, so the span keeps its bars.
    starts = bar_times[first] - rng.integers(0, 2, samples) * rng.integers(0, 3, samples)
    ends = bar_times[last] + rng.integers(0, 2, samples) * rng.integers(0, 3, samples)
    return bar_times, starts, ends


def engine_uniqueness(bar_times, starts, ends):
    uniqueness, first_empty = _engine.average_uniqueness(bar_times, starts, ends)
    assert first_empty == -1
    return uniqueness


@pytest.mark.parametrize("repeats, gaps", [(False, False), (True, False), (False, True), (True, True)],
                         ids=["consecutive", "repeated-times", "gaps", "repeated-and-gaps"])
def test_uniqueness_equals_pandas_label_slices(rng, repeats, gaps):
    for _ in range(60):
        bars = int(rng.integers(1, 300))
        bar_times, starts, ends = overlapping_samples(rng, bars, int(rng.integers(1, 80)), repeats, gaps)
        np.testing.assert_allclose(engine_uniqueness(bar_times, starts, ends),
                                   average_uniqueness_pandas(bar_times, starts, ends), rtol=1e-12, atol=0)


def test_short_spans_late_in_a_long_index_keep_their_digits(rng):
    # A span sum is a difference of prefix sums that have grown over 20,000
    # bars; in plain doubles it would lose about four digits.
    bars = 20_000
    bar_times = np.arange(bars, dtype=np.int64)
    wide_first = rng.integers(0, bars - 2000, 400)
    short_first = rng.integers(bars - 2000, bars - 3, 400)
    starts = np.concatenate([wide_first, short_first])
    ends = np.concatenate([wide_first + rng.integers(100, 2000, 400), short_first + rng.integers(0, 3, 400)])
    np.testing.assert_allclose(engine_uniqueness(bar_times, starts, ends),
                               average_uniqueness_pandas(bar_times, starts, ends), rtol=1e-12, atol=0)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the oracle's mean of nothing
def test_spans_without_bars_are_nan_and_the_first_is_reported():
    bar_times = np.array([0, 10, 20, 30], dtype=np.int64)
    starts = np.array([0, 11, 25, 40, 5], dtype=np.int64)
    ends = np.array([10, 19, 24, 50, 5], dtype=np.int64)  # between bars, reversed, after the last bar, no bar
    uniqueness, first_empty = _engine.average_uniqueness(bar_times, starts, ends)
    assert first_empty == 1
    np.testing.assert_array_equal(uniqueness, [1.0, np.nan, np.nan, np.nan, np.nan])
    np.testing.assert_array_equal(uniqueness, average_uniqueness_pandas(bar_times, starts, ends))


def test_surplus_ends_are_not_read_and_missing_ends_are_refused():
    bar_times = np.arange(5, dtype=np.int64)
    uniqueness, _ = _engine.average_uniqueness(bar_times, np.array([0, 1]), np.array([2, 3, -99]))
    np.testing.assert_array_equal(uniqueness, average_uniqueness_pandas(bar_times, [0, 1], [2, 3]))
    with pytest.raises(ValueError, match="fewer sample ends"):
        _engine.average_uniqueness(bar_times, np.array([0, 1]), np.array([2]))


def test_no_samples_and_no_bars():
    empty = np.empty(0, dtype=np.int64)
    uniqueness, first_empty = _engine.average_uniqueness(np.arange(3, dtype=np.int64), empty, empty)
    assert uniqueness.shape == (0,) and uniqueness.dtype == np.float64 and first_empty == -1
    uniqueness, first_empty = _engine.average_uniqueness(empty, np.array([1]), np.array([2]))
    assert first_empty == 0 and np.isnan(uniqueness[0])


def test_refuses_arrays_it_would_have_to_copy():
    with pytest.raises(TypeError):
        _engine.average_uniqueness(np.arange(3.0), np.array([0]), np.array([1]))
