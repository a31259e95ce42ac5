"""Which frame a factor's study was fitted on, and the settings that scored its
trials: recorded in the study's user attributes by every fit, and compared
with the factor's own whenever the study is used.

The study file is named after the universe, the resolution and the objective
only, so a universe name reused for other securities, or a copied study file,
hands a factor a study whose trials were scored on other data: ``predict``
would take its best trial and ``fit`` add trials to it without a word. The
securities, the resolution and the first bar name the frame; bars appended by
``update`` lengthen it without making it another frame. The costs, the
train/test split, the invested share, its scaling to the traded securities and
the trading hours and days change every trial's score as surely: trials scored
under other settings would compete for the best trial (the WARNING then says
so, the frame being the same). Trading hours are compared in any order, as
the factor uses them. ``starting_equity`` is
not among them: the book is re-sized to its equity at every bar and every
objective is a return or a ratio of returns, so it moves a score in its last
digits only. Only what the study recorded is compared: a study written before
a record was kept (of the frame, or of the settings) is compared with nothing
there.

A fit on another frame, or with other settings, keeps the record it replaces
among the earlier frames, so a study fitted on two frames still says so later.
``predict`` passes over the first bar: a live job that rebuilds its factor
from a sliding window of recent bars moves it every day, and its prediction
uses the study's best parameters, not the trials' scores; ``fit`` and the
backtest, which compare the trials' scores, still compare the first bar.
``predict`` does compare the settings: they decided which trial is the best,
whose parameters it uses, and a live job keeps those it was fitted with.
"""

from __future__ import annotations

import contextvars
import json
import logging

import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.whole_changes import whole_change

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

SECURITIES = "fitted_securities"
RESOLUTION = "fitted_resolution_in_mins"
FIRST_BAR = "fitted_first_bar_utc"
# Records that earlier fits on other frames (or with other settings) left,
# newest first; a key of its own so that studies without it keep the layout
# they had.
EARLIER = "fitted_earlier_frames"
# The settings that change a trial's score, each recorded under "fitted_" and
# its name as the constructor spells it.
SCORING_SETTINGS = (
    "market_value_pct_commissions",
    "bid_ask_spread_pct_slippage",
    "train_split_ratio",
    "pct_equity_invested",
    "scale_equity_to_traded_securities",
    "trading_hours",
    "trades_only_on_weekdays",
)
SETTING_KEYS = tuple("fitted_" + name for name in SCORING_SETTINGS)
RECORD_KEYS = (SECURITIES, RESOLUTION, FIRST_BAR) + SETTING_KEYS
NAMED_SECURITIES = 10
# A sliding-window job refitting every day adds a frame a day: the oldest
# frames beyond this many go, unless their kind (securities, resolution and
# settings) is recorded nowhere else.
KEPT_EARLIER_FRAMES = 20
NAMED_EARLIER_FRAMES = 3

OTHER_FRAME = (
    "The study %s in %s was fitted on another frame than this factor's (a reused universe_name or a copied "
    "study file?): %s. Its trials were scored on that frame: give this factor another universe_name, or call "
    "erase_fit_memory() to start afresh"
)
# The same frame, scored under other settings only.
OTHER_SETTINGS = (
    "The study %s in %s scored its trials under other settings than this factor's: %s. The best trial is "
    "chosen among all its trials, those scored under the other settings too: give this factor another "
    "universe_name, or call erase_fit_memory() to start afresh"
)

# Warnings already given inside the current ``one_warning_per_call`` (of this
# thread), or None outside one.
_given = contextvars.ContextVar("study_frame_warnings_given", default=None)
# False inside a prediction: another first bar is then no difference.
_first_bar_compared = contextvars.ContextVar("study_frame_first_bar_compared", default=True)


def frame_record(factor) -> dict:
    """The user attributes that name the factor's frame and its scoring settings,
    as the study stores them (JSON): compared with a record read back, a float
    or a pair of trading hours is then equal exactly when it is the same."""
    settings = {key: getattr(factor, "_" + name) for key, name in zip(SETTING_KEYS, SCORING_SETTINGS)}
    # None and [] both mean the whole day.
    settings["fitted_trading_hours"] = [
        [start.isoformat(), end.isoformat()] for start, end in factor._trading_hours or ()]
    return json.loads(json.dumps({
        SECURITIES: [str(name) for name in factor._securities_names_list],
        RESOLUTION: int(factor._resolution_in_mins),
        FIRST_BAR: str(pd.Timestamp(factor._data_datetime_array[0])),
        **settings,
    }))


def _securities_text(names) -> str:
    shown = ", ".join(names[:NAMED_SECURITIES])
    more = " and %d more" % (len(names) - NAMED_SECURITIES) if len(names) > NAMED_SECURITIES else ""
    return "%d (%s%s)" % (len(names), shown, more)


def _as_used(key: str, value):
    """A recorded setting as the factor uses it: its trading hours are
    intervals whose order changes no bar's score (each counts in the minutes
    of a trading day, so one listed twice stays twice)."""
    if key == "fitted_trading_hours" and isinstance(value, list):
        return sorted(value, key=json.dumps)
    return value


def _differing(recorded: dict, now: dict, compare_first_bar: bool) -> list:
    """(what, as recorded, as now) of each field that the study recorded and that differs."""
    found = []
    if SECURITIES in recorded and sorted(map(str, recorded[SECURITIES])) != sorted(now[SECURITIES]):
        found.append(("securities", _securities_text(list(map(str, recorded[SECURITIES]))),
                      _securities_text(now[SECURITIES])))
    if RESOLUTION in recorded and recorded[RESOLUTION] != now[RESOLUTION]:
        found.append(("resolution_in_mins", recorded[RESOLUTION], now[RESOLUTION]))
    if compare_first_bar and FIRST_BAR in recorded and recorded[FIRST_BAR] != now[FIRST_BAR]:
        found.append(("first bar (UTC)", recorded[FIRST_BAR], now[FIRST_BAR]))
    for key, name in zip(SETTING_KEYS, SCORING_SETTINGS):
        if key in recorded and _as_used(key, recorded[key]) != _as_used(key, now[key]):
            found.append((name, recorded[key], now[key]))
    return found


def _latest_frame(recorded: dict) -> dict:
    return {key: recorded[key] for key in RECORD_KEYS if key in recorded}


def _earlier_frames(recorded: dict) -> list:
    """The earlier frames of the record; entries a hand-edited study garbled are passed over."""
    frames = recorded.get(EARLIER)
    if not isinstance(frames, list):
        return []
    return [frame for frame in frames if isinstance(frame, dict) and _latest_frame(frame)]


def _frame_key(frame: dict) -> tuple:
    """The frame's kind (its securities, resolution and settings), then its first bar."""
    # As text: a hand-edited value of another type must not stop a fit.
    return ((str(sorted(map(str, frame.get(SECURITIES, ())))), repr(frame.get(RESOLUTION)))
            + tuple(repr(_as_used(key, frame.get(key))) for key in SETTING_KEYS) + (repr(frame.get(FIRST_BAR)),))


def _kind(frame: dict) -> tuple:
    return _frame_key(frame)[:-1]


def _earlier_text(frames: list, now: dict, compare_first_bar: bool) -> str:
    """The earlier frames that differ from the factor's, each by what differs, as recorded."""
    described = [
        "[%s]" % ", ".join("%s %s" % (what, recorded) for what, recorded, _ in
                           _differing(frame, now, compare_first_bar))
        for frame in frames[:NAMED_EARLIER_FRAMES]
    ]
    more = " and %d more" % (len(frames) - NAMED_EARLIER_FRAMES) if len(frames) > NAMED_EARLIER_FRAMES else ""
    return "earlier fits recorded %d other frame%s, newest first: %s%s" % (
        len(frames), "" if len(frames) == 1 else "s", ", ".join(described), more)


def warn_if_other_frame(factor, recorded: dict, database_path: str) -> None:
    """One WARNING naming what differs, when the study recorded another frame
    or other settings, in its latest fit or an earlier one."""
    now = frame_record(factor)
    compare_first_bar = _first_bar_compared.get()
    fields = _differing(recorded, now, compare_first_bar)
    # Each as "what recorded ... vs now ...".
    found = ["%s recorded %s vs now %s" % field for field in fields]
    earlier = []
    for frame in _earlier_frames(recorded):
        if differing := _differing(frame, now, compare_first_bar):
            earlier.append(frame)
            fields += differing
    if earlier:
        found.append(_earlier_text(earlier, now, compare_first_bar))
    if not found:
        return
    # The securities, the resolution or the first bar: another frame.
    other_frame = any(what not in SCORING_SETTINGS for what, _, _ in fields)
    message = (OTHER_FRAME if other_frame else OTHER_SETTINGS) % (factor._study_name, database_path, "; ".join(found))
    given = _given.get()
    if given is not None:
        if message in given:
            return
        given.add(message)
    logger.warning(message)


def _kept(frames: list, now: dict) -> list:
    """``frames`` (newest first) cut to KEPT_EARLIER_FRAMES, dropping the oldest
    whose kind another kept frame or ``now`` also has."""
    frames = list(frames)
    while len(frames) > KEPT_EARLIER_FRAMES:
        for position in range(len(frames) - 1, -1, -1):
            kind = _kind(frames[position])
            others = frames[:position] + frames[position + 1:] + [now]
            if any(_kind(other) == kind for other in others):
                del frames[position]
                break
        else:
            break
    return frames


def record_frame(factor, study, database_path: str) -> None:
    """Warn when the study recorded another frame, then record the factor's
    (written only where it changes), keeping the frame it replaces among the
    earlier ones. A record that names no difference (one written before the
    settings were recorded, say) is no other frame."""
    recorded = study.user_attrs
    warn_if_other_frame(factor, recorded, database_path)
    now = frame_record(factor)
    latest = _latest_frame(recorded)
    if _differing(latest, now, True):
        newer_first = [latest] + _earlier_frames(recorded)
        earlier, seen = [], set()
        for frame in newer_first:
            if _differing(frame, now, True) and _frame_key(frame) not in seen:
                seen.add(_frame_key(frame))
                earlier.append(frame)
        study.set_user_attr(EARLIER, _kept(earlier, now))
    for key, value in now.items():
        if recorded.get(key) != value:
            study.set_user_attr(key, value)


@whole_change
def one_warning_per_call(compare_first_bar: bool = True):
    """Inside, a warning already given is not repeated: a prediction may read
    the study up to three times (the load and two backtests). With
    ``compare_first_bar`` False, as in a prediction, another first bar is no
    difference, in the backtests run inside too."""
    token = _given.set(set() if _given.get() is None else _given.get())
    first_bar_token = _first_bar_compared.set(_first_bar_compared.get() and compare_first_bar)
    try:
        yield
    finally:
        _first_bar_compared.reset(first_bar_token)
        _given.reset(token)
