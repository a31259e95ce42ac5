"""update() appends bars as given. Where its block leaves out bars that the
constructor fills with each column's last value and zero volume (a weekday
holiday, a weekend of a factor that trades every day, an hour inside the
trading hours), it says which in a WARNING, by the constructor's own rule;
given those bars, the updated factor predicts what a factor built on the
whole frame predicts with the constructor's z-score window bound (update()
keeps it). Once a later bar is appended they go in only by building the
factor again, and update() refuses them saying so."""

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
    "The new bars leave out %s%d bar%s that the constructor fills at resolution_in_mins %d%s (each price column's "
    "last value: the last open, high, low and close; zero volume), the first at %s (UTC): update() appends bars as "
    "given, so the factor's rolling windows now hold other bars than those of a factor built on the same data, and "
    "its weights differ. update() appends only after the latest bar, now %s (UTC), so those bars now go in only by "
    "building the factor again on the whole frame (the constructor's rows and the new ones, on a zone-aware index): "
    "PairsTradingSerialCointegrationFactor('holes', whole_frame, %d, %r, %r, ...), with the keywords it was built "
    "with; to keep such bars in a live loop, give update() each of them before the bar after it"
)
N_BARS = 300  # the last constructed bar is Friday 2016-02-26
HOLIDAY = pd.Timestamp("2016-03-02")  # a Wednesday without a row
STEP_ONLY = 10**9  # a rerun threshold beyond the new bars: predict steps each newest window alone


def daily_frame(tz="UTC"):
    """Weekday bars from 2015-01-05 in ``tz``, the holiday left out."""
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 8, n_cointegrated_pairs=2, seed=3)
    frame = frame.set_axis(frame.index.tz_localize(None).tz_localize(tz))
    return frame.drop(index=HOLIDAY.tz_localize(tz))


def holes(count, minutes, first, latest, weekdays_only=True, trading_hours=(), at_least=False):
    """The WARNING of ``count`` bars left out, of a factor named "holes"."""
    return HOLES % ("at least " if at_least else "", count, "" if count == 1 else "s", minutes,
                    ", weekdays only" if weekdays_only else "", first, latest, minutes, list(trading_hours),
                    weekdays_only)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def constructor_bars(frame, times):
    """The bars the constructor makes where ``frame`` has no row: each price
    column's last value, zero volume."""
    rows = []
    for at in times:
        last = frame[frame.index < at].iloc[-1]
        rows.append({label: 0.0 if label.endswith("_volume") else last[label] for label in frame.columns})
    return pd.DataFrame(rows, index=pd.DatetimeIndex(times).as_unit("ns"), columns=frame.columns)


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
     holes(1, 1440, "2016-03-02 00:00:00", "2016-03-03 00:00:00")),
    (True, lambda f: [by_day(f, "2016-02-29", "2016-03-01"), by_day(f, "2016-03-03")],
     holes(1, 1440, "2016-03-02 00:00:00", "2016-03-03 00:00:00")),
    (False, lambda f: [by_day(f, "2016-02-29")],
     holes(2, 1440, "2016-02-27 00:00:00", "2016-02-29 00:00:00", weekdays_only=False)),
    (False, lambda f: [by_day(f, "2016-02-29", "2016-03-01", "2016-03-03", "2016-03-04", "2016-03-07")],
     holes(5, 1440, "2016-02-27 00:00:00", "2016-03-07 00:00:00", weekdays_only=False)),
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
    assert warnings_logged(caplog) == [holes(1, 1440, "2016-03-02 05:00:00", "2016-03-03 05:00:00")]


@pytest.fixture(scope="module")
def hourly():
    """Hourly bars traded 09:00 to 17:00 UTC, 252 trading days and two more."""
    frame = make_ohlcv_frame(n_securities=2, n_bars=24 * 254, resolution_in_mins=60, n_cointegrated_pairs=1, seed=2)
    return frame[(frame.index.hour >= 9) & (frame.index.hour < 17)]


NINE_TO_FIVE = [(time(9), time(17))]


@pytest.mark.parametrize("rows, warning", [
    ([0, 1, 2], None),  # the night before them is outside the trading hours
    ([0, 2, 3], holes(1, 60, "2015-09-14 10:00:00", "2015-09-14 12:00:00", False, NINE_TO_FIVE)),
], ids=["night", "hour-in-the-day"])
def test_bars_outside_the_trading_hours_are_no_holes(caplog, hourly, rows, warning):
    constructed = hourly.iloc[:-16]  # up to 16:00 on the day before
    factor = Factor("holes", constructed, 60, NINE_TO_FIVE, False)
    block = zone_less(hourly.iloc[len(constructed):].iloc[rows])
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    assert warnings_logged(caplog) == ([] if warning is None else [warning])


def test_a_bar_decades_later_is_warned_of_without_counting_every_hour_between(caplog, hourly):
    """A garbled time in a far year leaves a hole of some 130,000 hourly bars
    in the trading hours: the first is named, the count is a lower bound."""
    constructed = hourly.iloc[:-16]
    factor = Factor("holes", constructed, 60, NINE_TO_FIVE, False)
    block = zone_less(hourly.iloc[-1:]).set_axis(pd.DatetimeIndex(["2060-01-02 09:00"]))
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    [warning] = warnings_logged(caplog)
    counted = int(warning.removeprefix("The new bars leave out at least ").partition(" ")[0])
    assert warning == holes(counted, 60, "2015-09-14 09:00:00", "2060-01-02 09:00:00", False, NINE_TO_FIVE,
                            at_least=True)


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
    assert warnings_logged(caplog) == [holes(1, 100, missing, block.index[-1], weekdays_only=False)]


@pytest.mark.usefixtures("offline_in_tmp_dir")
@pytest.mark.parametrize("weekdays_only, left_out, warnings", [
    (True, [HOLIDAY], 1),
    (False, pd.to_datetime(["2016-02-27", "2016-02-28", HOLIDAY, "2016-03-05", "2016-03-06"]), 3),
], ids=["holiday", "weekends-and-holiday"])
@pytest.mark.parametrize("given", ["as-they-came", "with-the-constructors-bars"])
def test_with_the_constructors_bars_given_the_updated_factor_predicts_as_one_built_on_the_whole_frame_and_its_bound(
        package_logger, caplog, weekdays_only, left_out, warnings, given):
    package_logger.setLevel(logging.WARNING)
    frame = daily_frame()
    whole = Factor("live", frame, 1440, [], weekdays_only)
    # The updated factor bounds its z-score windows at half its constructor's
    # bars; built on the whole frame, the bound is half of all of them.
    whole._MAX_ZSCORE_ROLLING_WINDOW = N_BARS // 2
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
        "another thread's warning", holes(1, 1440, "2016-03-02 00:00:00", "2016-03-03 00:00:00")}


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


TOO_EARLY = (
    "Datetime of new row of data is before the latest datetime already recorded: the first new bar is at %s, the "
    "latest recorded bar at %s (UTC); a new bar must come after it, one at the same time is refused too; the "
    "factor has moved past %s: update() appends only after its latest bar, so a bar before it (one that a WARNING "
    "said a block left out, given after the bar after it) goes in only by building the factor again on the whole "
    "frame that holds it: PairsTradingSerialCointegrationFactor(universe_name, whole_frame, ...), with the "
    "arguments it was built with"
)
NEW_YORK = "America/New_York"


def stocks_2014():
    """Daily New York bars of 2013 and 2014, Thanksgiving and Christmas 2014 without a row."""
    frame = make_ohlcv_frame(n_securities=2, n_bars=350, n_cointegrated_pairs=1, seed=5, start="2013-09-02")
    frame = frame.set_axis(frame.index.tz_localize(None).tz_localize(NEW_YORK))
    return frame.drop(index=pd.DatetimeIndex(["2014-11-27", "2014-12-25"]).tz_localize(NEW_YORK))


def coins():
    """Hourly bars of every hour of every day, in UTC."""
    return make_ohlcv_frame(n_securities=2, n_bars=24 * 300, resolution_in_mins=60, n_cointegrated_pairs=1, seed=2)


def _before(frame, day):
    return frame[frame.index < pd.Timestamp(day, tz=frame.index.tz)]


# (frame, constructor's frame, the block after it, its settings, the bar left out)
PASSED_BARS = {
    "thanksgiving-2014": lambda: _passed(stocks_2014(), "2014-11-27", 1, 1440, True, "2014-11-27 05:00"),
    "christmas-2014": lambda: _passed(stocks_2014(), "2014-12-25", 1, 1440, True, "2014-12-25 05:00"),
    "a-missing-hour": lambda: _passed(coins(), "2015-10-20 10:00", 2, 60, False, "2015-10-20 10:00"),
    "a-missing-day": lambda: _passed(coins(), "2015-10-20 10:00", 25, 60, False, "2015-10-20 10:00"),
}


def _passed(frame, hole_day, skip, minutes, weekdays_only, hole):
    constructed = _before(frame, hole_day)
    block = frame.iloc[len(constructed) + skip - 1 : len(constructed) + skip]
    return frame, constructed, block, minutes, weekdays_only, pd.Timestamp(hole)


@pytest.mark.parametrize("case", PASSED_BARS, ids=list(PASSED_BARS))
def test_bars_left_out_go_in_only_by_building_the_factor_again_as_the_warning_and_the_refusal_say(caplog, case):
    frame, constructed, block, minutes, weekdays_only, hole = PASSED_BARS[case]()
    factor = Factor("holes", constructed, minutes, [], weekdays_only)
    latest = zone_less(block).index[-1]
    caplog.clear()  # the construction's own warnings
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(zone_less(block))
    missing = int((latest - hole) / pd.Timedelta(minutes=minutes))
    assert warnings_logged(caplog) == [holes(missing, minutes, hole, latest, weekdays_only)]

    # The bar the constructor makes there, given after the bar after it, as the warning no longer advises.
    bars = factor._datetime_length
    with pytest.raises(Exception) as refused:
        factor.update(constructor_bars(zone_less(frame), [hole]))
    assert str(refused.value) == TOO_EARLY % (hole, latest, hole)
    assert factor._datetime_length == bars

    # What it advises: the constructor on the whole frame holds the bar.
    whole = pd.concat([constructed, block])
    rebuilt = Factor("holes", whole, minutes, [], weekdays_only)
    assert np.datetime64(hole, "ns") in rebuilt._data_datetime_array
    assert rebuilt._data_datetime_array[-1] == np.datetime64(latest, "ns")


def test_the_warning_describes_the_bar_the_constructor_fills(caplog):
    frame = daily_frame()
    whole = Factor("holes", frame, 1440, [], True).get_clean_dataframe()
    expected = constructor_bars(zone_less(frame), [HOLIDAY])
    pd.testing.assert_frame_equal(whole.loc[[HOLIDAY], expected.columns], expected, check_freq=False)

    factor = Factor("holes", frame.iloc[:N_BARS], 1440, [], True)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(zone_less(by_day(frame, "2016-02-29", "2016-03-01", "2016-03-03")))
    [warning] = warnings_logged(caplog)
    assert "(each price column's last value: the last open, high, low and close; zero volume)" in warning


WEEKEND = (
    "The new bars hold %d bar%s on a Saturday or Sunday in the frame's zone (%s), the first at %s (UTC), that the "
    "constructor drops for a factor built with trades_only_on_weekdays=True: update() keeps %s, so the factor's "
    "rolling windows now hold other bars than those of a factor built on the same data, and its weights differ; "
    "leave weekend bars out of update()'s blocks for this factor (to drop these, build the factor again on the "
    "whole frame: PairsTradingSerialCointegrationFactor('holes', whole_frame, 1440, [], True, ...), with the "
    "keywords it was built with)"
)


def local_days(*days, tz="UTC"):
    """UTC times of the midnights that begin ``days`` in ``tz``."""
    return pd.DatetimeIndex(days).tz_localize(tz).tz_convert("UTC").tz_localize(None)


@pytest.mark.parametrize("weekdays_only, tz, block_days, warnings", [
    (True, "UTC", ["2016-02-27"], [WEEKEND % (1, "", "UTC", "2016-02-27 00:00:00", "it")]),
    (True, "UTC", ["2016-02-27", "2016-02-28", "2016-02-29"],
     [WEEKEND % (2, "s", "UTC", "2016-02-27 00:00:00", "them")]),
    # Saturday in Tokyo begins on Friday in UTC.
    (True, "Asia/Tokyo", ["2016-02-27"], [WEEKEND % (1, "", "Asia/Tokyo", "2016-02-26 15:00:00", "it")]),
    (True, "UTC", ["2016-02-27", "2016-03-01"],
     [holes(1, 1440, "2016-02-29 00:00:00", "2016-03-01 00:00:00"),
      WEEKEND % (1, "", "UTC", "2016-02-27 00:00:00", "it")]),
    (False, "UTC", ["2016-02-27"], []),  # its Saturdays are bars of its own
], ids=["saturday", "a-weekend-and-monday", "saturday-in-tokyo", "saturday-and-a-monday-left-out",
        "factor-trading-every-day"])
def test_weekend_bars_of_a_weekday_factor_are_kept_with_a_warning(caplog, weekdays_only, tz, block_days, warnings):
    frame = daily_frame(tz=tz)
    factor = Factor("holes", frame.iloc[:N_BARS], 1440, [], weekdays_only)
    bars = factor._datetime_length
    # The next rows of the frame, on the days given.
    block = zone_less(frame.iloc[N_BARS : N_BARS + len(block_days)]).set_axis(local_days(*block_days, tz=tz))
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    assert warnings_logged(caplog) == warnings
    assert factor._datetime_length == bars + len(block)  # kept


@pytest.fixture(scope="module")
def five_minute_stocks():
    """5-minute bars of New York's trading hours: 252 trading days for the
    constructor and some 390 more."""
    frame = make_ohlcv_frame(n_securities=2, n_bars=288 * 900, resolution_in_mins=5, n_cointegrated_pairs=1, seed=2)
    frame = frame.set_axis(frame.index.tz_convert(NEW_YORK))
    times = frame.index
    return frame[(times.day_of_week < 5) & (times.time >= time(9, 30)) & (times.time < time(16))]


FIVE_MINUTE_CONSTRUCTED = 252 * 78
STOCK_HOURS = [(time(9, 30), time(16))]


def coin_hole(hours, at_least=False):
    """The coins' factor and one bar after a hole of ``hours``."""
    def case(_):
        frame = coins()
        factor = Factor("holes", frame.iloc[:-1], 60, [], False)
        last = zone_less(frame).index[-2]
        block = zone_less(frame.iloc[-1:]).set_axis([last + pd.Timedelta(hours=hours + 1)])
        return factor, block, [holes(hours, 60, last + pd.Timedelta(hours=1), block.index[-1], False,
                                     at_least=at_least)]
    return case


def stock_block(rows, left_out=None):
    """The stocks' factor and its next ``rows`` bars, less the ``left_out``-th."""
    def case(five_minute_stocks):
        factor = Factor("holes", five_minute_stocks.iloc[:FIVE_MINUTE_CONSTRUCTED], 5, STOCK_HOURS, True)
        block = zone_less(five_minute_stocks.iloc[FIVE_MINUTE_CONSTRUCTED : FIVE_MINUTE_CONSTRUCTED + rows])
        if left_out is None:
            return factor, block, []
        missing = block.index[left_out]
        return factor, block.drop(index=missing), [holes(1, 5, missing, block.index[-1], True, STOCK_HOURS)]
    return case


# Counted to 100,000 bars beyond the rows, in the time the factor's bars take:
# the hours of a factor trading around the clock, some five times the bar
# length for 6.5 hours of five weekdays.
@pytest.mark.parametrize("case_of", [
    coin_hole(100_000),
    coin_hole(100_001, at_least=True),
    stock_block(27_000),
    stock_block(30_000, left_out=29_990),
], ids=["a-hole-of-100000-hours", "a-hole-of-100001-hours", "27000-bars-without-a-hole",
        "30000-bars-less-one-near-the-end"])
def test_holes_are_counted_exactly_to_the_limit(caplog, request, case_of):
    factor, block, warnings = case_of(request.getfixturevalue("five_minute_stocks"))
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=" "):
        factor.update(block)
    assert warnings_logged(caplog) == warnings
