"""The record of a fit that runs in this process, shared by the study runner
(the trials the fit asked and has not told) and the pool of worker processes
(the workers the fit uses), with the process-wide list of those records.

A fit has ended when its own end says so, or when a new fit starts in its
thread (fits never nest in a thread, and a second Ctrl-C may have cut the
first one's end short). Never when ``Thread.is_alive()`` says its thread is
gone: on Python 3.11 a thread whose ``join()`` a Ctrl-C interrupted reads as
not alive while it still runs, and a fit taken for ended then lost its
workers and its trials to the next fit of the process.

What the end leaves undone, the fit's heartbeat thread, which no Ctrl-C
reaches, finishes once it sees the end (``after_end``).

The record is made before the fit starts it (``start_fit``), so that the
fit's end ends it wherever a Ctrl-C lands in its start: one left started and
unended kept its heartbeat thread for the life of the process.
"""

from __future__ import annotations

import logging
import os
import threading

from optuna.exceptions import UpdateFinishedTrialError
from optuna.trial import TrialState

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study.heartbeat import TrialHeartbeat

_package_logger = logging.getLogger(PACKAGE_LOGGER_NAME)


class FitOfThisProcess:
    """A fit of the study file ``database_path`` in the current thread, with
    the heartbeat of its trials on ``storage``, not started yet."""

    def __init__(self, database_path: str, storage):
        self.database_path = database_path
        self.thread = threading.current_thread()
        # Set by the fit's end as a plain store, the first statement of its
        # finally: no Ctrl-C lands between the error and it. Fits of other
        # threads and the heartbeat read it.
        self.ended = False
        # The trials asked and not told: trial id -> the start the file gave it.
        self.untold = {}
        self.heartbeat = TrialHeartbeat(storage, self)
        self._after_end = []

    def after_end(self, action, what: str) -> None:
        """``action()`` is run once the fit has ended, in its heartbeat's
        thread: it must hold good however much of the fit's own end ran.
        ``what`` it does names it in the WARNING that an error of it gives."""
        self._after_end.append((action, what))

    def run_after_end(self) -> None:
        """In the heartbeat's thread, where an error would only reach
        ``threading.excepthook``: each is logged as a WARNING, with the
        error's notes, and the next action runs all the same."""
        while self._after_end:
            action, what = self._after_end.pop(0)
            try:
                action()
            except Exception as error:  # noqa: BLE001 - no caller is left to see it
                # Its notes after it: what the action knows of the failure (the workers left).
                _package_logger.warning("; ".join([
                    "AFTER THE END OF A FIT OF THE STUDY FILE %s, %s FAILED WITH %s: %s"
                    % (self.database_path, what, type(error).__name__, error),
                    *getattr(error, "__notes__", ()),
                ]))

    def fail_untold(self, storage) -> None:
        """Fails the trials the ended fit left RUNNING, as the next fit of the
        file in this process does."""
        self.heartbeat.stop()  # it may never have been stopped
        for trial_id, started in list(self.untold.items()):
            try:
                trial = storage.get_trial(trial_id)
            except KeyError:
                trial = None
            # The file may have been erased and made anew since.
            if trial is not None and trial.state == TrialState.RUNNING and trial.datetime_start == started:
                try:
                    storage.set_trial_state_values(trial_id, state=TrialState.FAIL)
                except UpdateFinishedTrialError:
                    pass  # told meanwhile, or failed by another process
            self.untold.pop(trial_id, None)


# Fits of several threads start and end at once.
_FITS = []
_FITS_LOCK = threading.Lock()


def _forget_fits_in_forked_child() -> None:
    """A forked child runs none of the parent's fits: their threads, heartbeats
    and storages stay the parent's, and so do the trials they leave. A lock
    of its own, as a thread of the parent may have held this one."""
    global _FITS_LOCK
    _FITS_LOCK = threading.Lock()
    _FITS.clear()


os.register_at_fork(after_in_child=_forget_fits_in_forked_child)


def start_fit(fit: FitOfThisProcess) -> None:
    """Starts the record of a fit starting in this thread: the heartbeat of
    its trials beats, it is listed, and the fits this thread ran before it
    have ended. Cut short, the fit's end still ends it (see the module)."""
    fit.heartbeat.start()
    with _FITS_LOCK:
        for earlier in _FITS:
            if earlier.thread is fit.thread:
                earlier.ended = True
        _FITS.append(fit)


def ended_fits(database_path: str) -> list:
    """The ended fits of the file still listed: those that left trials RUNNING."""
    with _FITS_LOCK:
        return [fit for fit in _FITS if fit.database_path == database_path and fit.ended]


def forget(fit: FitOfThisProcess) -> None:
    # Another thread's fit may have forgotten it first.
    with _FITS_LOCK:
        if fit in _FITS:
            _FITS.remove(fit)
