"""A stand-in job for the study runner, importable by worker processes (they
unpickle it by reference): a trial of it is marked failed by another fit at
one chosen point of its draw or run, as another fit's sweep would after this
fit was paused past the grace period."""

from optuna.trial import TrialState

from tarnwick._study.storage import open_study_storage

DRAW_BEFORE_PARAMETERS = "draw, before its parameters"
DRAW_AFTER_PARAMETERS = "draw, after its parameters"
RUN = "run"
RUN_THEN_USER_ATTRIBUTE = "run, then a user attribute"
RUN_THEN_ERROR = "run, then a caught error"


class TrialError(Exception):
    pass


def mark_failed_by_another_fit(database_path, trial_id):
    # As another fit's sweep does it: its own connection to the file.
    with open_study_storage(database_path) as storage:
        storage.set_trial_state_values(trial_id, state=TrialState.FAIL)


class FailedElsewhere:
    """A job whose first trial is marked failed by another fit at one point."""

    def __init__(self, database_path, point):
        self.database_path = database_path
        self.point = point

    def _at(self, points, trial):
        if self.point in points and trial.number == 0:
            mark_failed_by_another_fit(self.database_path, trial._trial_id)

    def draw(self, trial):
        self._at((DRAW_BEFORE_PARAMETERS,), trial)
        params = {"x": trial.suggest_float("x", 0.0, 1.0), "y": trial.suggest_int("y", 0, 9)}
        self._at((DRAW_AFTER_PARAMETERS,), trial)
        return params

    def run(self, trial):
        self._at((RUN, RUN_THEN_USER_ATTRIBUTE, RUN_THEN_ERROR), trial)
        if trial.number == 0 and self.point == RUN_THEN_USER_ATTRIBUTE:
            trial.set_user_attr("note", 1)
        if trial.number == 0 and self.point == RUN_THEN_ERROR:
            raise TrialError("the run failed")
        return trial.params["x"] + trial.params["y"]

    def for_workers(self):
        return self
