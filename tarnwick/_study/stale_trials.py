"""The sweep at the start of every fit that marks failed the study's trials
whose fit died (or was paused for longer than the heartbeats' grace period)."""

from __future__ import annotations

import optuna
import sqlalchemy
from optuna.exceptions import ExperimentalWarning, UpdateFinishedTrialError
from optuna.trial import TrialState

from tarnwick._common.warnings_ignored import warnings_ignored
from tarnwick._study import heartbeat
from tarnwick._study.study_steps import one_step


def _never_beating(storage, study_name: str, grace: float) -> list:
    # Start times are kept on the UTC clock, as SQLite's 'now'.
    with storage.engine.connect() as connection:
        return connection.execute(
            sqlalchemy.text(
                "SELECT t.trial_id FROM trials t JOIN studies s ON s.study_id = t.study_id"
                " LEFT JOIN trial_heartbeats h ON h.trial_id = t.trial_id"
                " WHERE s.study_name = :study AND t.state = 'RUNNING' AND h.trial_id IS NULL"
                " AND t.datetime_start < strftime('%Y-%m-%d %H:%M:%f', 'now', :grace)"
            ),
            {"study": study_name, "grace": "-%r seconds" % float(grace)},
        ).scalars().all()


def fail_stale_trials(study, storage) -> None:
    """Mark failed the study's trials whose fit died: those whose heartbeat is
    older than the grace period (optuna's rule), and those that never beat
    (left by earlier versions, or by optuna's public storage, which writes a
    trial's first beat later) started longer ago than the grace period."""
    with warnings_ignored(ExperimentalWarning, message=r"optuna\.\S*fail_stale_trials is experimental",
                          module=r"tarnwick\."):
        one_step(optuna.storages.fail_stale_trials, study)
    grace = storage.grace_period if storage.grace_period is not None else heartbeat.HEARTBEAT_GRACE_PERIOD_SECONDS
    silent = one_step(_never_beating, storage, study.study_name, grace)
    for trial_id in silent:
        try:
            storage.set_trial_state_values(trial_id, state=TrialState.FAIL)
        except UpdateFinishedTrialError:
            pass  # another process failed it first
