"""An objective's score quiets numpy's division warnings for its own
computation only: numpy's error settings are the user's once it ends,
whatever ends it, a Ctrl-C at any line of the package, of ``contextlib`` or
of numpy's ``errstate`` that the score runs included, its KeyboardInterrupt
kept as a notebook keeps it, then let go."""

import pytest

from tarnwick.utils.results.brummage import FactorResults
from whole_change_presses import faults_of_presses_at_every_line


@pytest.mark.parametrize("objective", ["annual_sharpe_ratio", "stability_weighted_median_bootstrapped_cumprod_returns"])
def test_a_press_at_any_line_of_a_score_leaves_numpys_error_settings_as_they_were(small_run, objective):
    def site():
        results = FactorResults(**small_run)
        return (lambda: results.get_objective_score(objective)), dict

    faults = faults_of_presses_at_every_line(site)
    assert not faults, "\n".join(faults)
