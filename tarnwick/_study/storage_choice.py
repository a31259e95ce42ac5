"""Which storage a fit writes its study file through: the fast one
(``StudyFileStorage``) with the optuna releases it was tested with, optuna's
public RDBStorage (same file, pragmas, lock timeout and heartbeats; slower but
correct) with any other or with TARNWICK_STUDY_STORAGE=public, said once."""

from __future__ import annotations

import logging
import os

import optuna

from tarnwick._common.logs import PACKAGE_LOGGER_NAME
from tarnwick._study.fast_storage import StudyFileStorage, models

# The optuna releases StudyFileStorage was tested with; TARNWICK_STUDY_STORAGE=public
# forces optuna's public storage whatever the release.
TESTED_OPTUNA_RELEASES = ("5.1.0",)
STORAGE_SWITCH_VARIABLE = "TARNWICK_STUDY_STORAGE"


class PublicStudyFileStorage(optuna.storages.RDBStorage):
    """optuna's own storage, for the releases StudyFileStorage was not tested
    with: every write commits at once, so there is nothing to flush."""

    def flush_params(self) -> None:
        pass


def _fast_path_refusal() -> str | None:
    """Why the fit may not use StudyFileStorage here, or None when it may."""
    if os.environ.get(STORAGE_SWITCH_VARIABLE, "").strip().lower() == "public":
        return "%s=public" % STORAGE_SWITCH_VARIABLE
    if optuna.__version__ not in TESTED_OPTUNA_RELEASES:
        return "optuna %s is not a release it was tested with (%s)" % (
            optuna.__version__, ", ".join(TESTED_OPTUNA_RELEASES)
        )
    needed = (
        (models, ("TrialModel", "TrialValueModel", "TrialUserAttributeModel", "TrialSystemAttributeModel",
                  "NOT_FOUND_MSG")),
        (getattr(models, "TrialValueModel", None), ("value_to_stored_repr", "stored_repr_to_value")),
        (optuna.storages.RDBStorage, ("_create_new_trial", "_set_trial_param", "_get_trials")),
    )
    for owner, names in needed:
        missing = [name for name in names if owner is None or not hasattr(owner, name)]
        if missing:
            return "optuna %s lacks %s" % (optuna.__version__, ", ".join(missing))
    return None


_told_of_public_path = False


def fit_storage_class():
    global _told_of_public_path
    refusal = _fast_path_refusal()
    if refusal is None:
        return StudyFileStorage
    if not _told_of_public_path:
        _told_of_public_path = True
        logging.getLogger(PACKAGE_LOGGER_NAME).info(
            "STUDY FILES ARE WRITTEN THROUGH OPTUNA'S PUBLIC STORAGE, SLOWER BUT CORRECT: %s" % refusal
        )
    return PublicStudyFileStorage
