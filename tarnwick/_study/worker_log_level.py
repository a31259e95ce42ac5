"""The level of the package logger in a fit's worker processes: the level
that the fitting process's logger has as the fit starts, sent with the fit's
job. A user who quiets the logger (``logging.getLogger(" ").setLevel(...)``)
quiets the trials scored in workers too, and a level changed between two
fits holds for the next one, on the workers kept from the first."""

from __future__ import annotations

import logging

from tarnwick._common.logs import PACKAGE_LOGGER_NAME


class JobAtLogLevel:
    """A fit's job for its workers (the object whose ``run(trial)`` scores a
    trial there), with the level of the package logger here and now."""

    def __init__(self, job):
        self.job = job
        # The level that decides what this process writes, inherited or set.
        self.level = logging.getLogger(PACKAGE_LOGGER_NAME).getEffectiveLevel()

    def __setstate__(self, state):
        # As the worker reads the fit's job, before any trial of the fit.
        self.__dict__.update(state)
        logging.getLogger(PACKAGE_LOGGER_NAME).setLevel(self.level)

    def run(self, trial):
        return self.job.run(trial)
