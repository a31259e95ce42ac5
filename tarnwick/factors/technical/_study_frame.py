"""Which frame a factor's study was fitted on: recorded in the study's user
attributes by every fit, and compared with the factor's own frame whenever the
study is used.

The study file is named after the universe, the resolution and the objective
only, so a universe name reused for other securities, or a copied study file,
hands a factor a study whose trials were scored on other data: ``predict``
would take its best trial and ``fit`` add trials to it without a word. The
securities, the resolution and the first bar name the frame; bars appended by
``update`` lengthen it without making it another frame. A study without the
record (written before it was kept) is compared with nothing.
"""

from __future__ import annotations

import contextlib
import contextvars
import logging

import pandas as pd

from tarnwick._common.logs import PACKAGE_LOGGER_NAME

logger = logging.getLogger(PACKAGE_LOGGER_NAME)

SECURITIES = "fitted_securities"
RESOLUTION = "fitted_resolution_in_mins"
FIRST_BAR = "fitted_first_bar_utc"
NAMED_SECURITIES = 10

OTHER_FRAME = (
    "The study %s in %s was fitted on another frame than this factor's (a reused universe_name or a copied "
    "study file?): %s; its trials were scored on that frame"
)

# Warnings already given inside the current ``one_warning_per_call`` (of this
# thread), or None outside one.
_given = contextvars.ContextVar("study_frame_warnings_given", default=None)


def frame_record(factor) -> dict:
    """The user attributes that name the factor's frame."""
    return {
        SECURITIES: [str(name) for name in factor._securities_names_list],
        RESOLUTION: int(factor._resolution_in_mins),
        FIRST_BAR: str(pd.Timestamp(factor._data_datetime_array[0])),
    }


def _securities_text(names) -> str:
    shown = ", ".join(names[:NAMED_SECURITIES])
    more = " and %d more" % (len(names) - NAMED_SECURITIES) if len(names) > NAMED_SECURITIES else ""
    return "%d (%s%s)" % (len(names), shown, more)


def differences(recorded: dict, now: dict) -> list:
    """What differs between the recorded frame and the factor's, each as
    "what recorded ... vs now ..."; only what the study recorded is compared."""
    found = []
    if SECURITIES in recorded and sorted(map(str, recorded[SECURITIES])) != sorted(now[SECURITIES]):
        found.append("securities recorded %s vs now %s" % (
            _securities_text(list(map(str, recorded[SECURITIES]))), _securities_text(now[SECURITIES])))
    if RESOLUTION in recorded and recorded[RESOLUTION] != now[RESOLUTION]:
        found.append("resolution_in_mins recorded %s vs now %d" % (recorded[RESOLUTION], now[RESOLUTION]))
    if FIRST_BAR in recorded and recorded[FIRST_BAR] != now[FIRST_BAR]:
        found.append("first bar (UTC) recorded %s vs now %s" % (recorded[FIRST_BAR], now[FIRST_BAR]))
    return found


def warn_if_other_frame(factor, recorded: dict, database_path: str) -> None:
    """One WARNING naming what differs, when the study recorded another frame."""
    found = differences(recorded, frame_record(factor))
    if not found:
        return
    message = OTHER_FRAME % (factor._study_name, database_path, "; ".join(found))
    given = _given.get()
    if given is not None:
        if message in given:
            return
        given.add(message)
    logger.warning(message)


def record_frame(factor, study, database_path: str) -> None:
    """Warn when the study recorded another frame, then record the factor's
    (written only where it changes)."""
    recorded = study.user_attrs
    warn_if_other_frame(factor, recorded, database_path)
    for key, value in frame_record(factor).items():
        if recorded.get(key) != value:
            study.set_user_attr(key, value)


@contextlib.contextmanager
def one_warning_per_call():
    """Inside, a warning already given is not repeated: a prediction may read
    the study up to three times (the load and two backtests)."""
    token = _given.set(set() if _given.get() is None else _given.get())
    try:
        yield
    finally:
        _given.reset(token)
