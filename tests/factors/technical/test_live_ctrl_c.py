"""Ctrl-C pressed at the lines of update() and predict(), the KeyboardInterrupt
kept as a notebook keeps it: the same call made again, the factor must
predict what a factor that took the call once, undisturbed, predicts."""

import logging

import numpy as np
import pytest

from line_event_presses import LineEventPresses, count_line_events
from tarnwick.factors.technical import _live
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

N_BARS = 300
STEP_ONLY = 10**9  # a rerun threshold beyond the new bar: the live step alone
# Presses spread over a long call, at this many of its line events.
SPREAD_PRESSES = 24
LIVE_FILE = _live.__file__


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 2, n_cointegrated_pairs=2, seed=5)


@pytest.fixture(autouse=True)
def _quiet_runs(package_logger):
    package_logger.setLevel(logging.WARNING)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def bar_arrays(factor):
    return (factor._data_datetime_array, factor._data_matrix, factor._close_columns_only_data_matrix_array,
            factor._raw_positions_matrix_array)


def live_state(factor):
    """What later predictions depend on: the stored weights and their bar,
    and the per-pair state the next step continues."""
    pair_state = factor._live_pairs_walk_state.pair_state()
    return factor._last_updated_positions_time, factor._last_updated_positions_weight_array, pair_state


def assert_same_live_state(factor, control):
    time, weights, pair_state = live_state(factor)
    control_time, control_weights, control_pair_state = live_state(control)
    assert time == control_time
    np.testing.assert_array_equal(weights, control_weights)
    for column in control_pair_state:
        np.testing.assert_array_equal(pair_state[column], control_pair_state[column], err_msg=column)


def spread(count, presses=SPREAD_PRESSES):
    return sorted({round(k * (count - 1) / (presses - 1)) for k in range(presses)})


class Scenario:
    """A factor brought to the state before the call, and the call."""

    def __init__(self, frame, predicted_before, new_bars, call):
        self.frame, self.predicted_before, self.new_bars, self.call = frame, predicted_before, new_bars, call

    def factor(self):
        factor = Factor("presses", self.frame.iloc[:N_BARS], 1440, [], True)
        if self.predicted_before:
            factor.predict()
        for bar in range(self.new_bars):
            factor.update(zone_less(self.frame.iloc[N_BARS + bar : N_BARS + bar + 1]))
        return factor

    def line_events(self, files=None):
        factor = self.factor()
        return count_line_events(lambda: self.call(factor), files)

    def control(self):
        factor = self.factor()
        self.call(factor)
        return factor


def pressed_then_called_again(scenario, at, files=None):
    factor = scenario.factor()
    presses = LineEventPresses(files)
    outcome = presses.run(lambda: scenario.call(factor), at=at)
    assert isinstance(outcome, KeyboardInterrupt), "no press landed at event %d (%s)" % (at, presses.pressed_where)
    kept = outcome  # noqa: F841  (its frames stay alive, as in a notebook)
    return factor, presses.pressed_where


def test_update_is_whole_or_not_at_all_at_every_line(frame):
    block = zone_less(frame.iloc[N_BARS : N_BARS + 1])
    scenario = Scenario(frame, predicted_before=False, new_bars=0, call=lambda factor: factor.update(block))
    add_best_trial(scenario.factor())  # one study serves every factor of the test
    control = scenario.control()
    control_arrays = [array.copy() for array in bar_arrays(control)]
    control_weights = control.predict(return_arrays=True)
    events = scenario.line_events()

    for at in range(events):
        factor, where = pressed_then_called_again(scenario, at)
        if factor._datetime_length == N_BARS:
            factor.update(block)
        else:  # the press came as the change ended: it is whole, and a second one is refused
            with pytest.raises(Exception, match="before the latest datetime"):
                factor.update(block)
        for array, expected in zip(bar_arrays(factor), control_arrays):
            np.testing.assert_array_equal(array, expected, err_msg="pressed at %s" % where)
        assert factor._datetime_length == control._datetime_length
        np.testing.assert_array_equal(factor.predict(return_arrays=True), control_weights, err_msg=where)


@pytest.mark.parametrize(
    "predicted_before, new_bars, kwargs, every_line_of_the_live_module",
    [
        (False, 0, {}, False),                # the first call: load, backtest, step
        (True, 1, {}, False),                 # a new bar past the threshold: rerun, then step
        (True, 1, {"number_of_minutes_away_before_needing_to_rerun": STEP_ONLY}, True),  # the step alone
    ],
    ids=["first-call", "rerun", "live-step"],
)
def test_predict_pressed_then_called_again_predicts_as_undisturbed(
    frame, predicted_before, new_bars, kwargs, every_line_of_the_live_module
):
    def call(factor):
        return factor.predict(return_arrays=True, **kwargs)

    scenario = Scenario(frame, predicted_before, new_bars, call)
    add_best_trial(Factor("presses", frame.iloc[:N_BARS], 1440, [], True))
    control = scenario.control()
    control_weights = call(control)
    one_more_bar = zone_less(frame.iloc[N_BARS + new_bars : N_BARS + new_bars + 1])
    control.update(one_more_bar)
    control_next = control.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)

    files = [LIVE_FILE] if every_line_of_the_live_module else None
    events = scenario.line_events(files)
    presses = range(events) if every_line_of_the_live_module else spread(events)
    for at in presses:
        factor, where = pressed_then_called_again(scenario, at, files)
        np.testing.assert_array_equal(call(factor), control_weights, err_msg="pressed at %s" % where)
        # The next step continues the state the first one left, stepped once.
        factor.update(one_more_bar)
        weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)
        np.testing.assert_array_equal(weights, control_next, err_msg="pressed at %s" % where)
        assert_same_live_state(factor, control)
