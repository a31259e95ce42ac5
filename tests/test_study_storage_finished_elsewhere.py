"""A trial that another fit marks failed while this fit still works on it
(this fit was paused past the grace period) ends no fit, at whichever write
of the fitting process finds it finished: the parameters of its draw, a user
attribute, its value, or its failure. The fit warns once, naming the trial,
and goes on with its next trial; the factor's and the classifier's trials
run through these same steps."""

import logging
import os

import pytest
from optuna.trial import TrialState

from runner_doubles import (
    DRAW_AFTER_PARAMETERS,
    DRAW_BEFORE_PARAMETERS,
    RUN,
    RUN_THEN_ERROR,
    RUN_THEN_USER_ATTRIBUTE,
    FailedElsewhere,
    TrialError,
)
from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study import runner, trial_dispatch
from tarnwick._study.sampler import make_sampler

STUDY = "paused"


def swept_warnings(caplog):
    return [
        r.getMessage() for r in caplog.records
        if r.name == PACKAGE_LOGGER_NAME and r.levelno == logging.WARNING and "BY ANOTHER FIT" in r.getMessage()
    ]


@pytest.mark.parametrize(
    "in_workers, point",
    [
        (False, DRAW_BEFORE_PARAMETERS),
        (False, DRAW_AFTER_PARAMETERS),
        (False, RUN),
        (False, RUN_THEN_USER_ATTRIBUTE),
        (False, RUN_THEN_ERROR),
        (True, DRAW_BEFORE_PARAMETERS),
        (True, DRAW_AFTER_PARAMETERS),
        (True, RUN),
        (True, RUN_THEN_ERROR),
    ],
)
def test_a_trial_failed_by_another_fit_is_left_unrecorded_and_the_fit_goes_on(tmp_path, caplog, in_workers, point):
    path = os.path.join(str(tmp_path), "study.db")
    job = FailedElsewhere(path, point)
    with caplog.at_level(logging.INFO), runner.open_fit_study(path, STUDY, make_sampler(0)) as fit:
        if in_workers:
            trial_dispatch.run_trials_in_workers(fit, job, 2, 1, (TrialError,))
        else:
            runner.run_trials_here(fit, job, 2, (TrialError,))
        trials = fit.study.get_trials()
    assert [t.state for t in trials] == [TrialState.FAIL, TrialState.COMPLETE]
    assert trials[1].value == trials[1].params["x"] + trials[1].params["y"]
    [warning] = swept_warnings(caplog)
    assert warning.startswith("TRIAL 0 WAS MARKED FAIL BY ANOTHER FIT OF THE STUDY %s: IT HAD NO HEARTBEAT FOR" % STUDY)
    assert "ITS RESULT IS NOT RECORDED" in warning


@pytest.mark.parametrize("in_workers", [False, True])
def test_an_error_that_ends_the_fit_still_ends_it_when_another_fit_failed_the_trial(tmp_path, caplog, in_workers):
    path = os.path.join(str(tmp_path), "study.db")
    job = FailedElsewhere(path, RUN_THEN_ERROR)
    with runner.open_fit_study(path, STUDY, make_sampler(0)) as fit:
        with pytest.raises(TrialError, match="the run failed"):
            if in_workers:
                trial_dispatch.run_trials_in_workers(fit, job, 2, 1)
            else:
                runner.run_trials_here(fit, job, 2)
        states = [t.state for t in fit.study.get_trials()]
    assert TrialState.RUNNING not in states and states[0] == TrialState.FAIL
    assert len(swept_warnings(caplog)) == 1
