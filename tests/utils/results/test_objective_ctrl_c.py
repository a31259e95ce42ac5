"""A Ctrl-C at any line of an objective's score (a trial's last step) leaves
numpy's error settings as the user had them: the score quiets numpy's
division warnings for its own computation only."""

import numpy as np
import pytest

from line_event_presses import LineEventPresses, count_line_events
from tarnwick.utils.results.brummage import FactorResults


@pytest.mark.parametrize("objective", ["annual_sharpe_ratio", "stability_weighted_median_bootstrapped_cumprod_returns"])
def test_numpys_error_settings_are_the_users_after_a_press_in_an_objective(small_run, objective):
    results = FactorResults(**small_run)
    assert objective in results.available_objectives
    users = np.geterr()

    def score():
        return results.get_objective_score(objective)

    kept, faults = [], []
    for at in range(count_line_events(score)):
        presses = LineEventPresses()
        kept.append(presses.run(score, at=at))
        if np.geterr() != users:
            faults.append("%s: %r" % (presses.pressed_where, np.geterr()))
            np.seterr(**users)  # each press judged alone
    assert faults == []
