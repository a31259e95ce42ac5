"""Running the trials of a fit: the study open for the fit, asking a trial and
drawing its parameters, telling its result, and trials run one after another
in this process or in parallel in worker processes (see ``trial_dispatch``).

Every trial is asked and told by the process that runs the fit, with a real
optuna trial, so its parameters are drawn where the study is open; a worker
process only scores parameters drawn for it. The factor and the entry
classifier hand their trials over as a job:

- ``job.draw(trial)``: the trial's parameters, drawn on the optuna trial;
- ``job.run(trial)``: the trial's score, on the optuna trial here;
- ``job.for_workers()``: a picklable object whose ``run(trial)`` scores a
  replayed trial in a worker, sent to each worker once per fit.

The study's file is shared with any other process fitting the same study at
the same moment.

A fit that ends by an error fails the trials it holds as it ends. A second
Ctrl-C (in a notebook two come a few milliseconds apart) can cut that short,
and its trials stay RUNNING until another fit finds them stale (its
heartbeat stops itself once the fit has ended, see ``fit_of_this_process``):
the next fit of the file in this process fails them first. Measured before: Ctrl-C twice, 0 to 30
ms apart, during a parallel fit left a trial RUNNING after the next fit in
11 of 18 rounds; and a Ctrl-C inside optuna's ask, which the ask now holds
back until the fit knows the trial, in 4 of 80.
"""

from __future__ import annotations

import contextlib
import logging
from typing import NamedTuple

import optuna
from joblib import cpu_count
from optuna.exceptions import UpdateFinishedTrialError
from optuna.trial import TrialState

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._study.file_errors import is_lock_timeout
from tarnwick._study.fit_of_this_process import FitOfThisProcess, ended_fits, forget, start_fit
from tarnwick._study.heartbeat import TrialHeartbeat
from tarnwick._study.lock_timeout import naming_lock_timeouts
from tarnwick._study.stale_trials import fail_stale_trials
from tarnwick._study.opened_connections import OpenedConnections
from tarnwick._common.file_names import check_file_name_length
from tarnwick._common.warnings_ignored import warnings_ignored
from tarnwick._study.storage import (
    SQLITE_SIDE_FILE_SUFFIXES,
    close_connections, create_or_load_study, make_whole_study_file, new_fit_storage, study_creation_held,
)
from tarnwick._study.study_file_making import new_study_file_put_in_place

# Where optuna's own loop reports a trial it caught.
_optuna_logger = logging.getLogger("optuna")
_package_logger = logging.getLogger(PACKAGE_LOGGER_NAME)


class FitStudy(NamedTuple):
    study: optuna.Study
    storage: optuna.storages.BaseStorage
    study_id: int
    # Its record in this process: its thread, its end, the workers' claim.
    this_fit: FitOfThisProcess

    @property
    def heartbeat(self) -> TrialHeartbeat:
        return self.this_fit.heartbeat

    @property
    def untold(self) -> dict:
        """The trials asked and not told: trial id -> the start the file gave it."""
        return self.this_fit.untold


def _fail_trials_of_ended_fits(database_path: str, storage) -> None:
    for left in ended_fits(database_path):
        left.fail_untold(storage)
        forget(left)


@contextlib.contextmanager
def open_fit_study(database_path: str, study_name: str, sampler):
    """The study for the length of a fit: its file's connections stay open, a
    heartbeat thread beats for the trials this process runs, and trials of
    processes that died, and those that this process's ended fits left, are
    marked failed first. Every connection the fit opened is closed as it
    ends, whatever ends it; a Ctrl-C never cuts the making of the file in
    two (``study_creation_held``)."""
    def make(aside: str) -> None:
        make_whole_study_file(aside, study_name)

    check_file_name_length(database_path, max(SQLITE_SIDE_FILE_SUFFIXES, key=len))
    with naming_lock_timeouts(database_path), OpenedConnections() as connections:
        with new_study_file_put_in_place(database_path, make), \
                study_creation_held(database_path, study_name, connections):
            storage = new_fit_storage(database_path, connections)
            study = create_or_load_study(storage, study_name, sampler)
        try:
            fail_stale_trials(study, storage)
            this_fit = FitOfThisProcess(database_path, storage)
            ending_error = None
            try:
                # In the try: wherever a Ctrl-C lands in the start, the end below ends the fit.
                start_fit(this_fit)
                _fail_trials_of_ended_fits(database_path, storage)
                yield FitStudy(study, storage, storage.get_study_id_from_name(study_name), this_fit)
            except BaseException as error:
                ending_error = error
                raise
            finally:
                # First, and a plain store (no call, where a Ctrl-C could
                # land): a second Ctrl-C may cut short what follows, and the
                # heartbeat, seeing the end, finishes it.
                this_fit.ended = True
                this_fit.heartbeat.stop()
                _fail_untold_at_the_end(this_fit, storage, ending_error)
                if not this_fit.untold:
                    forget(this_fit)
        finally:
            close_connections(storage)


def _fail_untold_at_the_end(this_fit: FitOfThisProcess, storage, ending_error) -> None:
    """The trials an interrupted fit asked and did not tell, failed as it
    ends, with Ctrl-C held: left RUNNING, they kept this process's own erase
    refused for the grace period (1 of 8 Ctrl-C presses into a 2-job fit).
    Not after a lock timeout, which failing them would wait out again (they
    are found stale instead); a failure here leaves them to the next fit of
    this process, as before."""
    if not this_fit.untold or is_lock_timeout(ending_error, storage.study_file_path):
        return
    with ctrl_c_held():
        try:
            this_fit.fail_untold(storage)
        except Exception:  # noqa: BLE001 - the fit's own error is the one to see
            pass


def trial_id_of(fit: FitStudy, trial) -> int:
    """The trial's key in the storage (what heartbeats are recorded under)."""
    # optuna keeps it on the trial but private; the public lookup costs a query.
    trial_id = getattr(trial, "_trial_id", None)
    if isinstance(trial_id, int):
        return trial_id
    return fit.storage.get_trial_id_from_study_id_trial_number(fit.study_id, trial.number)


def ask_and_draw(fit: FitStudy, job, catch=()):
    """A new trial and its parameters, drawn by the job's search space (written
    to the study in one commit by a storage that keeps them until then). The
    trial beats from here until it is told. A draw that raises fails the
    trial; None when its error is of a kind in ``catch``, else the error is
    raised. None as well when another fit finished the trial meanwhile."""
    trial = None
    try:
        # A Ctrl-C inside optuna's ask would leave its trial RUNNING and
        # unknown to the fit, which fails only the trials it knows of.
        with ctrl_c_held():
            # The fit beats for its trials itself (TrialHeartbeat).
            with warnings_ignored(Warning, module=r"optuna\."):
                trial = fit.study.ask()
            trial_id = trial_id_of(fit, trial)
            fit.untold[trial_id] = trial.datetime_start
            # From the ask: a draw may take longer than the grace period too.
            fit.heartbeat.add(trial_id)
        params = job.draw(trial)
        fit.storage.flush_params()
    except BaseException as error:
        if trial is None:
            raise
        if isinstance(error, UpdateFinishedTrialError) and finished_elsewhere(fit, trial):
            return None
        if is_lock_timeout(error, fit.storage.study_file_path):
            raise  # failing the trial would wait the timeout again; it is swept as stale
        fail(fit, trial)
        if not isinstance(error, catch):
            raise
        report_caught(trial.number, trial.params, error)
        return None
    return trial, params


def tell(fit: FitStudy, trial, value) -> None:
    """The trial's score, judged as optuna's own loop judges it: a value that is
    not a number (NaN, None) fails the trial, quietly."""
    _finish(fit, trial, values=value)


def fail(fit: FitStudy, trial) -> None:
    _finish(fit, trial, state=TrialState.FAIL)


def _finish(fit: FitStudy, trial, **result) -> None:
    try:
        with warnings_ignored(UserWarning, module=r"optuna\."):
            fit.study.tell(trial, **result)
    except (ValueError, UpdateFinishedTrialError):
        # optuna refuses to tell a finished trial ("Cannot tell a FAIL trial.").
        if not finished_elsewhere(fit, trial):
            raise
    finally:
        fit.heartbeat.discard(trial_id_of(fit, trial))
    fit.untold.pop(trial_id_of(fit, trial), None)


def finished_elsewhere(fit: FitStudy, trial) -> bool:
    """Whether the study's file holds the trial finished, after this process
    had a write to it refused: only another process finishes it then, in
    practice a fit that found it stale (this one paused, or held up, longer
    than the grace period). Logged as a warning; the fit goes on."""
    trial_id = trial_id_of(fit, trial)
    state = fit.storage.get_trial(trial_id).state
    if not state.is_finished():
        return False
    fit.heartbeat.discard(trial_id)
    fit.untold.pop(trial_id, None)
    _package_logger.warning(
        "TRIAL %d WAS MARKED %s BY ANOTHER FIT OF THE STUDY %s: IT HAD NO HEARTBEAT FOR %d SECONDS (THIS "
        "PROCESS WAS PAUSED OR HELD UP THAT LONG), ITS RESULT IS NOT RECORDED; THE FIT GOES ON WITH ITS "
        "NEXT TRIAL" % (trial.number, state.name, fit.study.study_name, fit.storage.grace_period)
    )
    return True


def report_caught(number: int, params, error: BaseException) -> None:
    """A trial failure that the fit goes on after, as optuna's loop reports it."""
    _optuna_logger.warning(
        "Trial %d failed with parameters: %s because of the following error: %r.", number, params, error,
        exc_info=(type(error), error, error.__traceback__),
    )


def run_trials_here(fit: FitStudy, job, n_trials: int, catch=()) -> None:
    """Trials one after another in this process, on the job's own object. An
    error of a kind in ``catch`` fails its trial and the fit goes on; any
    other fails it and ends the fit."""
    for _ in range(n_trials):
        asked = ask_and_draw(fit, job, catch)
        if asked is None:
            continue
        score_here(fit, job, *asked, catch)


def score_here(fit: FitStudy, job, trial, params, catch=()) -> None:
    """An asked trial scored in this process, on the job's own object, and
    told. An error of a kind in ``catch`` fails the trial and is reported;
    any other fails it and is raised."""
    try:
        # The run asks the trial for its parameters again: they are drawn.
        value = job.run(trial)
    except BaseException as error:
        # A run that writes to its trial (a user attribute) finds it
        # finished when another fit failed it meanwhile.
        if isinstance(error, UpdateFinishedTrialError) and finished_elsewhere(fit, trial):
            return
        if is_lock_timeout(error, fit.storage.study_file_path):
            raise
        fail(fit, trial)
        if not isinstance(error, catch):
            raise
        report_caught(trial.number, params, error)
        return
    tell(fit, trial, value)


def worker_count(n_jobs: int, n_trials: int) -> int:
    """Workers for ``n_jobs`` (-1: every core this process may use, as joblib
    counts them, honouring LOKY_MAX_CPU_COUNT), never more than the trials."""
    workers = cpu_count() if n_jobs == -1 else n_jobs
    return max(1, min(workers, n_trials))
