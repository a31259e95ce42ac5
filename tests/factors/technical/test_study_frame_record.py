"""A fit records in its study which frame it was fitted on and the settings that
scored its trials; fitting, backtesting or predicting with a factor of another
frame or other settings on that study warns once, naming what differs. Bars
appended by update and older studies without the record give no warning."""

import datetime
import logging
import os

import optuna
import pytest

from tarnwick._study.reading import read_study_user_attrs
from tarnwick._study.fast_storage import StudyFileStorage
from tarnwick._study.storage import new_fit_storage
from tarnwick.factors.technical import _fitting, _study_frame
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

STUDY = "PairsTradingSerialCointegrationFactor"


pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=4, n_bars=301, n_cointegrated_pairs=2, seed=5)


def new_factor(frame, **settings):
    return Factor("frames", frame, 1440, **{"trading_hours": [], "trades_only_on_weekdays": True, **settings})


def load_study(factor):
    return optuna.load_study(study_name=STUDY, storage="sqlite:///" + _fitting.study_file_name(factor))


def fitted(frame, **settings):
    """A factor whose study holds the trading parameters as best trial and the record of one fit."""
    factor = new_factor(frame, **settings)
    add_best_trial(factor, TRADING_PARAMS)
    factor.fit(1)
    return factor


# How either WARNING ends: what to do about the study's trials.
WHAT_TO_DO = ": give this factor another universe_name, or call erase_fit_memory() to start afresh"


def other_frame_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and r.getMessage().startswith("The study %s in " % STUDY)]


def run(factor, operation):
    if operation == "fit":
        factor.fit(1)
    elif operation == "get_full_backtest_results":
        factor.get_full_backtest_results()
    else:
        factor.predict()


def first_bar_of(frame, row):
    return str(frame.index[row].tz_convert("UTC").tz_localize(None))


MORNINGS = [(datetime.time(0), datetime.time(12))]
MORNINGS_AND_EVENINGS = MORNINGS + [(datetime.time(18), datetime.time(22))]


def test_a_fit_records_the_securities_the_resolution_the_first_bar_and_the_scoring_settings(frame):
    factor = fitted(frame.iloc[:300], trading_hours=MORNINGS, bid_ask_spread_pct_slippage=0.1 + 0.2)
    assert load_study(factor).user_attrs == {
        "fitted_securities": ["SEC00", "SEC01", "SEC02", "SEC03"],
        "fitted_resolution_in_mins": 1440,
        "fitted_first_bar_utc": first_bar_of(frame, 0),
        "fitted_market_value_pct_commissions": 0.001,
        "fitted_bid_ask_spread_pct_slippage": 0.30000000000000004,
        "fitted_train_split_ratio": 0.8,
        "fitted_pct_equity_invested": 0.9,
        "fitted_scale_equity_to_traded_securities": True,
        "fitted_trading_hours": [["00:00:00", "12:00:00"]],
        "fitted_trades_only_on_weekdays": True,
    }


def test_the_fit_storage_writes_study_attributes_and_the_reader_reads_them_without_writing(tmp_path):
    path = str(tmp_path / "attrs.db")
    storage = new_fit_storage(path)
    assert isinstance(storage, StudyFileStorage)
    study = optuna.create_study(study_name=STUDY, storage=storage, direction="maximize")
    study.set_user_attr("fitted_securities", ["A", "B"])
    study.set_user_attr("fitted_securities", ["A", "C"])
    storage.engine.dispose()
    before = sorted(os.listdir(tmp_path)), os.stat(path).st_mtime_ns
    assert read_study_user_attrs(path, STUDY) == {"fitted_securities": ["A", "C"]}
    assert read_study_user_attrs(path, "another study") == {}
    assert (sorted(os.listdir(tmp_path)), os.stat(path).st_mtime_ns) == before


def renamed(frame, old, new):
    return frame.rename(columns=lambda label: label.replace(old, new))


@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "predict"])
@pytest.mark.parametrize(
    "make_other, difference, at_predict",
    [
        (lambda frame: renamed(frame.iloc[:300], "SEC03", "SEC09"),
         lambda frame: "securities recorded 4 (SEC00, SEC01, SEC02, SEC03) vs now 4 (SEC00, SEC01, SEC02, SEC09)",
         True),
        # A live job's sliding window moves the first bar every day: predict says nothing of it.
        (lambda frame: frame.iloc[1:300],
         lambda frame: "first bar (UTC) recorded %s vs now %s" % (first_bar_of(frame, 0), first_bar_of(frame, 1)),
         False),
    ],
    ids=["securities", "first-bar"],
)
def test_another_frame_on_the_study_is_warned_about_once(frame, caplog, operation, make_other, difference,
                                                         at_predict):
    recorded = fitted(frame.iloc[:300])
    other = new_factor(make_other(frame))
    with caplog.at_level(logging.WARNING):
        run(other, operation)
    warned = operation != "predict" or at_predict
    assert other_frame_warnings(caplog) == [
        _study_frame.OTHER_FRAME % (STUDY, _fitting.study_database_path(recorded), difference(frame))] * warned
    assert all(message.endswith(WHAT_TO_DO) for message in other_frame_warnings(caplog))
    if operation == "fit":
        # The study now records the frame of its latest fit, and keeps the one before.
        assert load_study(other).user_attrs == {
            **_study_frame.frame_record(other), "fitted_earlier_frames": [_study_frame.frame_record(recorded)]}


OTHER_SETTINGS = [
    ({"market_value_pct_commissions": 0.002}, "market_value_pct_commissions recorded 0.001 vs now 0.002"),
    ({"bid_ask_spread_pct_slippage": 0.25}, "bid_ask_spread_pct_slippage recorded 0.5 vs now 0.25"),
    ({"train_split_ratio": 0.7}, "train_split_ratio recorded 0.8 vs now 0.7"),
    ({"pct_equity_invested": 0.5}, "pct_equity_invested recorded 0.9 vs now 0.5"),
    ({"scale_equity_to_traded_securities": False}, "scale_equity_to_traded_securities recorded True vs now False"),
    ({"trading_hours": MORNINGS}, "trading_hours recorded [] vs now [['00:00:00', '12:00:00']]"),
    ({"trades_only_on_weekdays": False}, "trades_only_on_weekdays recorded True vs now False"),
]


@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "predict"])
@pytest.mark.parametrize("settings, difference", OTHER_SETTINGS, ids=[next(iter(s)) for s, _ in OTHER_SETTINGS])
def test_other_scoring_settings_on_the_study_are_warned_about_once(frame, caplog, operation, settings, difference):
    # predict too: the settings decided which trial is the best. The frame is
    # the same: the warning says the trials were scored under other settings.
    recorded = fitted(frame.iloc[:300])
    with caplog.at_level(logging.WARNING):
        run(new_factor(frame.iloc[:300], **settings), operation)
    assert other_frame_warnings(caplog) == [
        _study_frame.OTHER_SETTINGS % (STUDY, _fitting.study_database_path(recorded), difference)]


def refitted(first, then, **first_settings):
    """A factor of the frame ``then`` whose study was fitted on ``first`` (with
    ``first_settings``), then on ``then``."""
    fitted(first, **first_settings)
    factor = new_factor(then)
    factor.fit(1)
    return factor


@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "predict"])
@pytest.mark.parametrize("first, first_settings, earlier, at_predict, warning", [
    (lambda frame: frame.iloc[:300], {}, lambda frame: "[first bar (UTC) %s]" % first_bar_of(frame, 0), False,
     _study_frame.OTHER_FRAME),
    (lambda frame: renamed(frame.iloc[1:300], "SEC03", "SEC09"), {},
     lambda frame: "[securities 4 (SEC00, SEC01, SEC02, SEC09)]", True, _study_frame.OTHER_FRAME),
    (lambda frame: frame.iloc[1:300], {"market_value_pct_commissions": 0.002},
     lambda frame: "[market_value_pct_commissions 0.002]", True, _study_frame.OTHER_SETTINGS),
], ids=["first-bar", "securities", "settings"])
def test_a_study_fitted_on_two_frames_still_says_so_later(frame, caplog, operation, first, first_settings, earlier,
                                                          at_predict, warning):
    factor = refitted(first(frame), frame.iloc[1:300], **first_settings)
    caplog.clear()  # the refit's own warning
    with caplog.at_level(logging.WARNING):
        run(new_factor(frame.iloc[1:300]), operation)
    warned = operation != "predict" or at_predict
    assert other_frame_warnings(caplog) == [warning % (
        STUDY, _fitting.study_database_path(factor),
        "earlier fits recorded 1 other frame, newest first: " + earlier(frame))] * warned
    assert all(message.endswith(WHAT_TO_DO) for message in other_frame_warnings(caplog))


def test_the_earlier_frames_kept_are_the_newest_and_every_other_kind(frame):
    factor = fitted(frame.iloc[:300])
    kept = _study_frame.KEPT_EARLIER_FRAMES
    other_kinds = [{**_study_frame.frame_record(factor), "fitted_market_value_pct_commissions": 0.002},
                   {**_study_frame.frame_record(factor), "fitted_resolution_in_mins": 60}]
    # Other settings and another resolution oldest, then as many first bars as are kept.
    earlier = [{**_study_frame.frame_record(factor), "fitted_first_bar_utc": first_bar_of(frame, row)}
               for row in range(2, 2 + kept)] + other_kinds
    load_study(factor).set_user_attr("fitted_earlier_frames", earlier)
    refit = new_factor(frame.iloc[1:300])
    refit.fit(1)
    assert load_study(refit).user_attrs["fitted_earlier_frames"] == (
        [_study_frame.frame_record(factor)] + earlier[:kept - 3] + other_kinds)


def test_another_resolution_recorded_in_a_copied_study_is_named(frame, caplog):
    factor = fitted(frame.iloc[:300])
    load_study(factor).set_user_attr("fitted_resolution_in_mins", 60)
    with caplog.at_level(logging.WARNING):
        factor.get_full_backtest_results()
    assert len(other_frame_warnings(caplog)) == 1
    assert "resolution_in_mins recorded 60 vs now 1440" in other_frame_warnings(caplog)[0]


def test_a_parallel_fit_warns_once(frame, caplog):
    fitted(frame.iloc[:300])
    other = new_factor(frame.iloc[1:300])
    with caplog.at_level(logging.WARNING):
        other.fit(3, 2)
    assert len(other_frame_warnings(caplog)) == 1


@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "predict"])
@pytest.mark.parametrize("case", [
    "longer-after-update", "study-without-the-record", "same-settings-given-otherwise", "no-trading-hours-as-none",
    "trading-hours-in-another-order"])
def test_no_warning_without_another_frame_on_record(frame, caplog, operation, case):
    if case == "longer-after-update":
        fitted(frame.iloc[:300])
        factor = new_factor(frame.iloc[:300])
        new_bar = frame.iloc[300:301]
        factor.update(new_bar.set_axis(new_bar.index.tz_convert("UTC").tz_localize(None)))
    elif case == "same-settings-given-otherwise":
        # A float of 17 digits read back from the study; a pair of trading hours as a tuple, then a list.
        fitted(frame.iloc[:300], trading_hours=MORNINGS, bid_ask_spread_pct_slippage=0.1 + 0.2,
               scale_equity_to_traded_securities=False)
        factor = new_factor(frame.iloc[:300], trading_hours=[list(MORNINGS[0])], bid_ask_spread_pct_slippage=0.1 + 0.2,
                            scale_equity_to_traded_securities=False)
    elif case == "trading-hours-in-another-order":
        # Both orders score alike.
        fitted(frame.iloc[:300], trading_hours=MORNINGS_AND_EVENINGS[::-1])
        factor = new_factor(frame.iloc[:300], trading_hours=MORNINGS_AND_EVENINGS)
    elif case == "no-trading-hours-as-none":
        fitted(frame.iloc[:300], trading_hours=None)
        factor = new_factor(frame.iloc[:300], trading_hours=[])
    else:
        # A study written before fits recorded their frame.
        add_best_trial(new_factor(frame.iloc[:300]), TRADING_PARAMS)
        factor = new_factor(renamed(frame.iloc[:300], "SEC03", "SEC09"))
    with caplog.at_level(logging.WARNING):
        run(factor, operation)
    assert other_frame_warnings(caplog) == []
    if operation == "fit":
        assert "fitted_earlier_frames" not in load_study(factor).user_attrs


@pytest.mark.parametrize("operation", ["fit", "get_full_backtest_results", "predict"])
def test_a_study_that_recorded_its_frame_only_is_compared_on_its_frame(frame, caplog, operation):
    factor = new_factor(frame.iloc[:300])
    add_best_trial(factor, TRADING_PARAMS)
    study = load_study(factor)
    # The record of the fits that came before the settings were recorded.
    for key in ("fitted_securities", "fitted_resolution_in_mins", "fitted_first_bar_utc"):
        study.set_user_attr(key, _study_frame.frame_record(factor)[key])
    other = new_factor(frame.iloc[:300], market_value_pct_commissions=0.002)
    with caplog.at_level(logging.WARNING):
        run(other, operation)
    assert other_frame_warnings(caplog) == []
    if operation == "fit":
        # The settings are recorded from now on; the frame recorded before is no earlier frame.
        assert load_study(other).user_attrs["fitted_market_value_pct_commissions"] == 0.002
        assert load_study(other).user_attrs == _study_frame.frame_record(other)
