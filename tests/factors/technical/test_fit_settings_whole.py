"""What a fit or a prediction changes for its length and gives back (the
trials' features off, the one-warning-per-call record, the warnings filters
around the sampler's making) is given back whatever ends the call: a Ctrl-C
at any line of the change included."""

import warnings

import pytest

from line_event_presses import LineEventPresses, count_line_events
from tarnwick._common import ctrl_c_held, whole_changes
from tarnwick._study import sampler
from tarnwick.factors.technical import _fitting, _study_frame


class FactorFields:
    _fit_finML = True


def features_off():
    factor = FactorFields()

    def call():
        with _fitting._features_off(factor):
            assert factor._fit_finML is False

    return call, lambda: factor._fit_finML is True


def one_warning_per_call():
    def call():
        with _study_frame.one_warning_per_call(compare_first_bar=False):
            assert _study_frame._given.get() == set()

    return call, lambda: _study_frame._given.get() is None and _study_frame._first_bar_compared.get() is True


def sampler_made():
    filters = list(warnings.filters)
    return (lambda: sampler.make_sampler(69)), lambda: warnings.filters == filters


@pytest.mark.parametrize(
    "change, module",
    [(features_off, _fitting), (one_warning_per_call, _study_frame), (sampler_made, sampler)],
    ids=["features-off", "one-warning-per-call", "sampler-warnings-filters"],
)
def test_a_press_at_any_line_of_the_change_gives_it_back(change, module):
    files = [module.__file__, whole_changes.__file__, ctrl_c_held.__file__]
    call, given_back = change()
    events = count_line_events(call, files)
    assert events and given_back()
    for at in range(events):
        call, given_back = change()
        presses = LineEventPresses(files)
        outcome = presses.run(call, at=at)
        assert isinstance(outcome, KeyboardInterrupt), "no press landed at event %d" % at
        assert given_back(), "left changed by a press at %s" % presses.pressed_where
