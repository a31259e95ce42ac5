"""Settings the package changes for a while are given back whole, wherever a
Ctrl-C lands in the package's code: a press at every line event of each
change, its KeyboardInterrupt kept as a notebook keeps it."""

import logging
import sys

import matplotlib
import numpy as np
import pandas as pd

from line_event_presses import LineEventPresses, count_line_events
from tarnwick._common import swallowed_errors
from tarnwick._common.logs import PACKAGE_LOGGER_NAME, package_log_silenced
from tarnwick.finML._entry_pipeline import clean_extreme_values
from tarnwick.utils.results import _plot_style


def pressed_at_every_line(call, after_each, files=None):
    """``call()`` pressed at each of its line events in turn; ``after_each(at,
    outcome)`` returns the faults the press left. The faults of all presses."""
    kept, faults = [], []
    for at in range(count_line_events(call, files)):
        presses = LineEventPresses(files)
        kept.append(presses.run(call, at=at))
        for fault in after_each(at, kept[-1]):
            faults.append("%s: %s" % (presses.pressed_where, fault))
    return faults


def test_the_package_logger_silenced_for_a_rebuild_speaks_again_after_any_press(caplog):
    logger = logging.getLogger(PACKAGE_LOGGER_NAME)

    def rebuild():
        with package_log_silenced():
            logger.warning("repeated by a rebuild")

    def after_each(at, outcome):
        caplog.clear()
        logger.warning("after the press")
        if [r.getMessage() for r in caplog.records] == ["after the press"]:
            return []
        fault = "the package logger (disabled %r) did not pass a warning on" % logger.disabled
        logger.disabled = False  # each press judged alone
        return [fault]

    with caplog.at_level(logging.WARNING, logger=PACKAGE_LOGGER_NAME):
        assert pressed_at_every_line(rebuild, after_each) == []


def test_the_unraisable_hook_is_the_users_after_a_press_in_the_first_swallowed_error(monkeypatch, capsys):
    # The first report finds the hook's argument type by swapping the hook.
    def users_hook(unraisable):
        pass

    monkeypatch.setattr(sys, "unraisablehook", users_hook)
    error = RuntimeError("an objective failed")

    def first_report():
        monkeypatch.setattr(swallowed_errors, "_hook_args_type", None)
        swallowed_errors.report_swallowed_error(error, "an objective")

    def after_each(at, outcome):
        if sys.unraisablehook is users_hook:
            return []
        fault = "sys.unraisablehook is %r" % sys.unraisablehook
        sys.unraisablehook = users_hook  # each press judged alone
        return [fault]

    assert pressed_at_every_line(first_report, after_each) == []


def test_the_plot_settings_are_written_whole_or_not_at_all():
    names = list(_plot_style.DARKGRID) + ["figure.figsize"]
    with matplotlib.rc_context():
        defaults = {name: matplotlib.rcParamsDefault[name] for name in names}
        matplotlib.rcParams.update(defaults)
        _plot_style.apply_plot_settings()
        written = {name: matplotlib.rcParams[name] for name in names}
        assert written != defaults

        def write():
            matplotlib.rcParams.update(defaults)
            _plot_style.apply_plot_settings()

        def after_each(at, outcome):
            now = {name: matplotlib.rcParams[name] for name in names}
            return [] if now in (defaults, written) else [
                "half written: %r" % {name: value for name, value in now.items() if value != written[name]}]

        assert pressed_at_every_line(write, after_each) == []


def test_numpys_error_settings_are_the_users_after_a_press_in_a_features_cleaning():
    frame = pd.DataFrame([[1.0, np.inf, 1e-9], [np.nan, 2.0, -1e16]])
    users = np.geterr()

    def after_each(at, outcome):
        if np.geterr() == users:
            return []
        fault = "numpy's error settings %r" % np.geterr()
        np.seterr(**users)  # each press judged alone
        return [fault]

    assert pressed_at_every_line(lambda: clean_extreme_values(frame), after_each) == []
