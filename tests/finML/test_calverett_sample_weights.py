import datetime

import numpy as np
import pandas as pd
import pytest

from oracles_uniqueness import average_uniqueness_pandas, sample_weights_pandas
from tarnwick.finML import calverett
from tarnwick.finML.calverett import SampleWeights

BARS = pd.date_range("2021-03-01", periods=6, freq="D").to_numpy()  # t0 .. t5
# The worked example: A spans t0-t1, B t1-t2, C t5 alone.
STARTS = BARS[[0, 1, 5]]
ENDS = BARS[[1, 2, 5]]


@pytest.mark.parametrize(
    "impacts, expected",
    [
        (None, [0.9, 0.9, 1.2]),
        (np.array([]), [0.9, 0.9, 1.2]),
        (np.array([0.2, 0.2, -0.6]), [12 / 17, 12 / 17, 27 / 17]),  # |impact| / uniqueness: 4/15, 4/15, 9/15
        (np.array([5.0]), [12 / 11, 12 / 11, 9 / 11]),  # one impact serves every sample
        (np.array([0.0, 0.3, 0.3]), [0.0, 12 / 7, 9 / 7]),
    ],
    ids=["omitted", "empty", "per-sample", "one-for-all", "zero-impact"],
)
def test_worked_example(impacts, expected):
    weights = SampleWeights()
    np.testing.assert_allclose(weights.get_sample_uniqueness_weights(BARS, STARTS, ENDS), [0.75, 0.75, 1.0])
    args = (BARS, STARTS, ENDS) if impacts is None else (BARS, STARTS, ENDS, impacts)
    result = weights.fit_transform(*args)
    assert result.dtype == np.float64 and result.shape == (3,)
    np.testing.assert_allclose(result, expected, rtol=1e-14)
    assert result.sum() == pytest.approx(3.0)


def trades(rng, bars, samples):
    """Overlapping trades on a bar calendar, bounds on bar times or between them."""
    bar_times = pd.date_range("2020-01-01", periods=bars, freq="h").to_numpy()
    entry = rng.integers(0, bars, samples)
    exit_ = np.minimum(entry + rng.integers(0, 40, samples), bars - 1)
    nudge = rng.integers(0, 2, samples) * np.timedelta64(20, "m")
    return bar_times, bar_times[entry] - nudge, bar_times[exit_] + nudge


def test_weights_equal_the_pandas_formulation(rng):
    weights = SampleWeights()
    for _ in range(20):
        bar_times, starts, ends = trades(rng, int(rng.integers(50, 400)), int(rng.integers(1, 60)))
        impacts = rng.normal(size=len(starts))
        np.testing.assert_allclose(weights.get_sample_uniqueness_weights(bar_times, starts, ends),
                                   average_uniqueness_pandas(bar_times, starts, ends), rtol=1e-12)
        np.testing.assert_allclose(weights.fit_transform(bar_times, starts, ends, impacts),
                                   sample_weights_pandas(bar_times, starts, ends, impacts), rtol=1e-12)
        np.testing.assert_allclose(weights.fit_transform(bar_times, starts, ends),
                                   sample_weights_pandas(bar_times, starts, ends), rtol=1e-12)


@pytest.mark.parametrize(
    "starts, ends, expected",
    [
        ([], [], []),
        ([1], [3], [1.0]),
        ([1, 1], [3, 3], [0.5, 0.5]),
        ([2], [2], [1.0]),  # start equal to end: one bar
        ([0, 4], [1, 5, 0], [1.0, 1.0]),  # a surplus end is ignored
    ],
    ids=["no-samples", "one", "identical-spans", "one-bar", "surplus-end"],
)
def test_edge_cases(starts, ends, expected):
    result = SampleWeights().get_sample_uniqueness_weights(BARS, BARS[starts], BARS[ends])
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, expected)


def test_bounds_between_bar_times_count_only_the_bars_inside():
    half_day = np.timedelta64(12, "h")
    starts = np.array([BARS[0] + half_day, BARS[1]])
    ends = np.array([BARS[2] + half_day, BARS[1] + half_day])
    # A covers t1, t2; B covers t1.
    np.testing.assert_allclose(SampleWeights().get_sample_uniqueness_weights(BARS, starts, ends), [0.75, 0.5])


@pytest.mark.parametrize(
    "bar_times, starts, ends",
    [
        (
            pd.date_range("2021-03-01", periods=6, freq="D", tz="Asia/Singapore").to_numpy(dtype=object),
            pd.date_range("2021-03-01", periods=6, freq="D", tz="UTC")[[0, 1]].to_numpy(dtype=object),
            pd.date_range("2021-03-01", periods=6, freq="D", tz="UTC")[[2, 5]].to_numpy(dtype=object),
        ),
        (np.arange(6), np.array([0, 1]), np.array([2, 5])),
        (
            np.array([datetime.datetime(2021, 3, d) for d in range(1, 7)], dtype=object),
            BARS[[0, 1]],
            BARS[[2, 5]].astype("datetime64[s]"),
        ),
    ],
    ids=["aware-mixed-zones", "integers", "datetime-objects-and-units"],
)
def test_other_time_representations_select_the_same_bars(bar_times, starts, ends):
    # Aware times compare as instants: 2021-03-01 SGT lies before 2021-03-01 UTC.
    expected = average_uniqueness_pandas(pd.Index(bar_times), starts, ends)
    np.testing.assert_allclose(SampleWeights().get_sample_uniqueness_weights(bar_times, starts, ends), expected)


def test_zone_aware_and_zone_less_times_are_not_mixed():
    aware = pd.DatetimeIndex(BARS).tz_localize("UTC").to_numpy(dtype=object)
    with pytest.raises(TypeError, match="complete_datetime_indices_array holds zone-less times but "
                                        "training_samples_start_datetime_array holds zone-aware times"):
        SampleWeights().fit_transform(BARS, aware[:2], BARS[2:4])
    with pytest.raises(TypeError, match="complete_datetime_indices_array .* training_samples_end_datetime_array"):
        SampleWeights().fit_transform(aware, aware[:2], BARS[2:4])
    with pytest.raises(TypeError, match="integers"):
        SampleWeights().fit_transform(BARS, np.array([0, 1]), np.array([2, 3]))


@pytest.mark.parametrize(
    "starts, ends, position",
    [
        (BARS[[0, 3]], BARS[[1, 2]], 1),  # ends before it starts
        (BARS[[0]] + np.timedelta64(1, "h"), BARS[[0]] + np.timedelta64(2, "h"), 0),  # between two bars
        (BARS[[0, 5]] + np.timedelta64(1, "D"), BARS[[0, 5]] + np.timedelta64(3, "D"), 1),  # after the last bar
    ],
    ids=["reversed", "between-bars", "after-the-data"],
)
def test_a_sample_without_bars_is_refused_by_position(starts, ends, position):
    for method in ("fit_transform", "get_sample_uniqueness_weights"):
        with pytest.raises(ValueError, match="sample %d covers no bar" % position):
            getattr(SampleWeights(), method)(BARS, starts, ends)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((list(BARS), STARTS, ENDS), TypeError,
         r"Argument 'complete_datetime_indices_array' has incorrect type \(expected numpy.ndarray, got list\)"),
        ((BARS, STARTS, ENDS, [0.1]), TypeError, "Argument 'training_samples_impact_array'"),
        ((BARS, STARTS), TypeError, r"fit_transform\(\) takes at least 3 positional arguments \(2 given\)"),
        ((BARS, STARTS, ENDS, ENDS, ENDS), TypeError, r"fit_transform\(\) takes at most 4"),
        ((BARS, STARTS, ENDS[:2]), IndexError, "training_samples_end_datetime_array holds 2 times, fewer than the 3"),
        ((BARS[::-1], STARTS, ENDS), ValueError, "must be in ascending time order"),
        ((BARS, STARTS.astype(str), ENDS), TypeError, "must hold times"),
        ((BARS, STARTS, ENDS, np.ones(2)), ValueError,
         r"training_samples_impact_array holds 2 impacts for 3 samples \(training_samples_start_datetime_array\); "
         "give one impact per sample, one for all, or none"),
        ((BARS, STARTS, ENDS, np.ones(4)), ValueError, "training_samples_impact_array holds 4 impacts for 3 samples"),
        ((BARS, STARTS, ENDS, np.ones((3, 1))), ValueError, "one-dimensional"),
        ((np.array([BARS[0], np.datetime64("NaT")]), STARTS, ENDS), ValueError, "NaT"),
        ((None, STARTS, ENDS), TypeError, "complete_datetime_indices_array is None"),
    ],
    ids=["list", "impact-list", "too-few", "too-many", "short-ends", "descending", "strings", "impacts-too-few",
         "impacts-too-many", "impact-2d", "nat", "none"],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        SampleWeights().fit_transform(*args)


def test_keywords_and_the_shared_default():
    weights = SampleWeights("ignored", also="ignored")
    result = weights.fit_transform(training_samples_end_datetime_array=ENDS, complete_datetime_indices_array=BARS,
                                   training_samples_start_datetime_array=STARTS)
    np.testing.assert_allclose(result, [0.9, 0.9, 1.2])
    with pytest.raises(TypeError, match="unexpected keyword argument 'impacts'"):
        weights.fit_transform(BARS, STARTS, ENDS, impacts=np.ones(3))
    with pytest.raises(TypeError, match="get_sample_uniqueness_weights\\(\\) got multiple values"):
        weights.get_sample_uniqueness_weights(BARS, STARTS, ENDS, complete_datetime_indices_array=BARS)
    assert SampleWeights.fit_transform.__signature_params__[3].default is calverett._NO_IMPACTS
    assert calverett._NO_IMPACTS.shape == (0,) and calverett._NO_IMPACTS.dtype == np.float64


def test_a_subclass_override_of_the_uniqueness_is_used():
    class Flat(SampleWeights):
        def get_sample_uniqueness_weights(self, *args):
            return np.array([1.0, 0.5, 0.25])

    np.testing.assert_allclose(Flat().fit_transform(BARS, STARTS, ENDS), np.array([4, 2, 1]) * 3 / 7)
