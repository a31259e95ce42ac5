"""update() appends bars as given. Where its block leaves out bars that the
constructor fills with the last prices and zero volume (a weekday holiday, a
weekend of a factor that trades every day, an hour inside the trading hours),
it says which in a WARNING, by the constructor's own rule; given those bars,
the updated factor predicts what a factor built on the whole frame predicts."""

import logging
import threading
from datetime import time

import numpy as np
import pandas as pd
import pytest

from line_event_presses import LineEventPresses, count_line_events
from tarnwick.factors.technical import _update_holes
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import add_best_trial

HOLES = (
    "The new bars leave out %s%d bar%s that the constructor fills at resolution_in_mins %d%s (the last close as open, "
    "high, low and close, zero volume), the first at %s (UTC): update() appends bars as given, so the factor's "
    "rolling windows now hold other bars than those of a factor built on the same data, and its weights differ; "
    "give update() those bars, or build the factor again"
)
N_BARS = 300  # the last constructed bar is Friday 2016-02-26
HOLIDAY = pd.Timestamp("2016-03-02")  # a Wednesday without a row
STEP_ONLY = 10**9  # a rerun threshold beyond the new bars: predict steps each newest window alone


def daily_frame(tz="UTC"):
    """Weekday bars from 2015-01-05 in ``tz``, the holiday left out."""
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 8, n_cointegrated_pairs=2, seed=3)
    frame = frame.set_axis(frame.index.tz_localize(None).tz_localize(tz))
    return frame.drop(index=HOLIDAY.tz_localize(tz))


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def constructor_bars(frame, times):
    """The bars the constructor makes where ``frame`` has no row: the last close
    as open, high, low and close, zero volume."""
    rows = []
    for at in times:
        last = frame[frame.index < at].iloc[-1]
        rows.append({label: 0.0 if label.endswith("_volume") else last[label.rsplit("_", 1)[0] + "_close"]
                     for label in frame.columns})
    return pd.DataFrame(rows, index=pd.DatetimeIndex(times), columns=frame.columns)


def with_constructor_bars(frame, times):
    return pd.concat([frame, constructor_bars(frame, times)]).sort_index()


def warnings_logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == " " and r.levelno == logging.WARNING]


def days(*dates, tz="UTC"):
    return [pd.Timestamp(date, tz=tz) for date in dates]


def by_day(frame, *dates, tz="UTC"):
    return frame.loc[days(*dates, tz=tz)]


@pytest.mark.parametrize("weekdays_only, blocks_of, warning", [
    (True, lambda f: [by_day(f, "2016-02-29", "2016-03-01", "2016-03-03")],
     HOLES % ("", 1, "", 1440, ", weekdays only", "2016-03-02 00:00:00")),
    (True, lambda f: [by_day(f, "2016-02-29", "2016-03-01"), by_day(f, "2016-03-03")],
     HOLES % ("", 1, "", 1440, ", weekdays only", "2016-03-02 00:00:00")),
    (False, lambda f: [by_day(f, "2016-02-29")], HOLES % ("", 2, "s", 1440, "", "2016-02-27 00:00:00")),
    (False, lambda f: [by_day(f, "2016-02-29", "2016-03-01", "2016-03-03", "2016-03-04", "2016-03-07")],
     HOLES % ("", 5, "s", 1440, "", "2016-02-27 00:00:00")),
    (True, lambda f: [by_day(f, "2016-02-29", "2016-03-01")], None),
    (True, lambda f: [with_constructor_bars(by_day(f, "2016-02-29", "2016-03-01", "2016-03-03"), days(HOLIDAY))],
     None),
], ids=["holiday-in-the-block", "holiday-before-the-block", "weekend-of-a-factor-trading-every-day",
        "weekends-and-a-holiday", "weekend-of-a-weekday-factor", "the-constructors-bar-given"])
def test_a_block_leaving_out_bars_the_constructor_fills_warns_of_the_first_and_their_count(
        caplog, weekdays_only, blocks_of, warning):
    frame = daily_frame()
    factor = Factor("holes", frame.iloc[:N_BARS], 1440, [], weekdays_only)
    blocks = [zone_less(block) for block in blocks_of(frame)]
    for block in blocks[:-1]:
        factor.update(block)
    bars = factor._datetime_length
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(blocks[-1])
    assert warnings_logged(caplog) == ([] if warning is None else [warning])
    assert factor._datetime_length == bars + len(blocks[-1])  # appended as given


def test_daily_bars_are_the_frames_calendar_days(caplog):
    """A New York frame's daily bars begin at its midnights: 05:00 UTC in March."""
    frame = daily_frame(tz="America/New_York")
    factor = Factor("holes", frame.iloc[:N_BARS], 1440, [], True)
    block = zone_less(by_day(frame, "2016-02-29", "2016-03-01", "2016-03-03", tz="America/New_York"))
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    assert warnings_logged(caplog) == [HOLES % ("", 1, "", 1440, ", weekdays only", "2016-03-02 05:00:00")]


@pytest.fixture(scope="module")
def hourly():
    """Hourly bars traded 09:00 to 17:00 UTC, 252 trading days and two more."""
    frame = make_ohlcv_frame(n_securities=2, n_bars=24 * 254, resolution_in_mins=60, n_cointegrated_pairs=1, seed=2)
    return frame[(frame.index.hour >= 9) & (frame.index.hour < 17)]


@pytest.mark.parametrize("rows, warning", [
    ([0, 1, 2], None),  # the night before them is outside the trading hours
    ([0, 2, 3], HOLES % ("", 1, "", 60, "", "2015-09-14 10:00:00")),
], ids=["night", "hour-in-the-day"])
def test_bars_outside_the_trading_hours_are_no_holes(caplog, hourly, rows, warning):
    constructed = hourly.iloc[:-16]  # up to 16:00 on the day before
    factor = Factor("holes", constructed, 60, [(time(9), time(17))], False)
    block = zone_less(hourly.iloc[len(constructed):].iloc[rows])
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    assert warnings_logged(caplog) == ([] if warning is None else [warning])


def test_a_bar_decades_later_is_warned_of_without_counting_every_hour_between(caplog, hourly):
    """A garbled time in a far year leaves a hole of some 200,000 hourly bars:
    the first is named, the count is a lower bound."""
    constructed = hourly.iloc[:-16]
    factor = Factor("holes", constructed, 60, [(time(9), time(17))], False)
    block = zone_less(hourly.iloc[-1:]).set_axis(pd.DatetimeIndex(["2040-01-02 09:00"]))
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    [warning] = warnings_logged(caplog)
    assert warning.startswith("The new bars leave out at least ")
    assert warning.endswith(HOLES.partition("the first at")[2] % "2015-09-14 09:00:00")


def test_bars_that_do_not_divide_a_day_are_named_at_the_constructors_times(caplog):
    """100-minute bars start at the midnight of the frame's first day, not at
    that of the update's: the bar left out is named at its own time."""
    frame = make_ohlcv_frame(n_securities=2, n_bars=3660, resolution_in_mins=100, n_cointegrated_pairs=1, seed=2)
    constructed = 3650
    factor = Factor("holes", frame.iloc[:constructed], 100, [], False)
    block = zone_less(frame.iloc[[constructed, constructed + 2]])
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    missing = frame.index[constructed + 1].tz_localize(None)
    assert warnings_logged(caplog) == [HOLES % ("", 1, "", 100, "", missing)]


@pytest.mark.usefixtures("offline_in_tmp_dir")
@pytest.mark.parametrize("weekdays_only, left_out, warnings", [
    (True, [HOLIDAY], 1),
    (False, pd.to_datetime(["2016-02-27", "2016-02-28", HOLIDAY, "2016-03-05", "2016-03-06"]), 3),
], ids=["holiday", "weekends-and-holiday"])
@pytest.mark.parametrize("given", ["as-they-came", "with-the-constructors-bars"])
def test_with_the_constructors_bars_given_the_updated_factor_predicts_as_one_built_on_the_whole_frame(
        package_logger, caplog, weekdays_only, left_out, warnings, given):
    package_logger.setLevel(logging.WARNING)
    frame = daily_frame()
    whole = Factor("live", frame, 1440, [], weekdays_only)
    add_best_trial(whole)
    expected = whole.predict(return_arrays=True)

    factor = Factor("live", frame.iloc[:N_BARS], 1440, [], weekdays_only)
    factor.predict()
    rows = zone_less(frame)
    if given == "with-the-constructors-bars":
        rows = with_constructor_bars(rows, left_out)
    new = rows[rows.index > factor._data_datetime_array[-1]]
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        for bar in range(len(new)):
            factor.update(new.iloc[bar : bar + 1])
            weights = factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)
    if given == "with-the-constructors-bars":
        assert warnings_logged(caplog) == []
        np.testing.assert_array_equal(weights, expected)
    else:
        assert len(warnings_logged(caplog)) == warnings
        assert not np.array_equal(weights, expected), "the bars left out must change the weights"


class CleaningBesideAnotherThread(Factor):
    """Its cleaning waits for another thread that logs a warning meanwhile."""


def _cleaning_beside_another_thread(self, *args):
    thread = threading.Thread(target=logging.getLogger(" ").warning, args=("another thread's warning",))
    thread.start()
    thread.join()
    return Factor.__dict__["__clean_dataframe"](self, *args)


setattr(CleaningBesideAnotherThread, "__clean_dataframe", _cleaning_beside_another_thread)


def test_the_cleanings_own_warnings_are_held_back_and_another_threads_pass(caplog):
    """The cleaning's warnings (a hole, rows further apart than a bar) speak of
    the constructor's frame: said of an update's rows they would mislead."""
    frame = daily_frame()
    factor = CleaningBesideAnotherThread("holes", frame.iloc[:N_BARS], 1440, [], True)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(zone_less(by_day(frame, "2016-02-29", "2016-03-01", "2016-03-03")))
    assert set(warnings_logged(caplog)) == {
        "another thread's warning", HOLES % ("", 1, "", 1440, ", weekdays only", "2016-03-02 00:00:00")}


def test_a_press_anywhere_in_the_count_leaves_the_package_loggers_filters_as_they_were():
    frame = daily_frame()
    factor = Factor("holes", frame.iloc[:N_BARS], 1440, [], True)
    rows = zone_less(by_day(frame, "2016-02-26", "2016-03-01", "2016-03-03")).index.asi8
    logger = logging.getLogger(" ")
    filters = list(logger.filters)

    def count():
        return _update_holes._row_counts(factor, rows, np.ones(len(rows)))

    left_filtered = []
    for at in range(count_line_events(count)):
        presses = LineEventPresses()
        outcome = presses.run(count, at=at)
        assert isinstance(outcome, KeyboardInterrupt), "no press landed at event %d" % at
        if logger.filters != filters:
            left_filtered.append(presses.pressed_where)
            logger.filters[:] = filters
    assert left_filtered == []
