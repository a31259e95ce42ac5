"""The entry classifier's model file: where it lies, writing and reading it.

The model file is a pickle by format: loading it runs whatever it holds, so
only files written by this package's own fits belong in its directory.

A pickle names every class and function it holds by module and name. A model
file names only scikit-learn's, NumPy's and the standard library's (the mutual
information score function is functools.partial of scikit-learn's
mutual_info_classif), none of this package, so renaming the package's own
modules and functions never makes a saved model unreadable. Files of earlier
releases name tarnwick.finML._entry_pipeline.mutual_info_classif_on_usable_cores,
which stays there for them.
"""

from __future__ import annotations

import datetime
import os
import pickle
import re
import time
import uuid

import numpy as np
import pandas as pd

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.file_names import check_name

STUDY_NAME_SUFFIX = "_OptimalEntryClassifier"
# Relative to the working directory, and never created here: a missing
# directory is a setup mistake the user should see.
MODEL_DIRECTORY = "../finML/saved_models/"
MODEL_FILE_SUFFIX = ".pkl"

MODEL_KEYS = (
    "imputer",
    "no_variance_cols",
    "features_to_drop_from_multicollinearity",
    "scaler",
    "select_top_k_features",
    "classifier_model",
)


def model_file_path(study_name: str) -> str:
    """The model file of a study name, relative to the working directory (checked)."""
    check_name(study_name, "factor_name")
    path = MODEL_DIRECTORY + study_name + MODEL_FILE_SUFFIX
    directory = os.path.abspath(MODEL_DIRECTORY)
    if os.path.commonpath([directory, os.path.abspath(path)]) != directory:
        raise Exception("The model file %s would lie outside %s" % (path, MODEL_DIRECTORY))
    return path


def check_model_directory() -> None:
    if not os.path.isdir(MODEL_DIRECTORY):
        raise Exception(
            "The model directory %s (%s) does not exist, please create it before fitting the "
            "optimal entry classifier" % (MODEL_DIRECTORY, os.path.abspath(MODEL_DIRECTORY))
        )


# A temporary file this old was left by a write that was killed: a live write
# takes seconds.
ABANDONED_TEMPORARY_SECONDS = 60


def _remove_abandoned_temporaries(directory: str, name: str) -> None:
    """Remove the temporary files that killed writes of this model left beside
    it: only this model's own temporary names, and only old ones."""
    own_temporary = re.compile(r"\.%s\.[0-9a-f]{32}\.tmp\Z" % re.escape(name))
    now = time.time()
    for entry in os.scandir(directory or "."):
        if not own_temporary.match(entry.name):
            continue
        try:
            if entry.is_file(follow_symlinks=False) and now - entry.stat().st_mtime > ABANDONED_TEMPORARY_SECONDS:
                os.remove(entry.path)
        except FileNotFoundError:
            pass  # another writer removed it first


def write_model_file(path: str, model: dict) -> None:
    """Write through a temporary file in the same directory, then move it into
    place: a reader sees the old file or the new one, never a partial one.
    Temporary files of earlier writes that were killed are removed first."""
    directory, name = os.path.split(path)
    _remove_abandoned_temporaries(directory, name)
    # A fresh name (created exclusively) with the permissions a plain open gives.
    temporary = os.path.join(directory, ".%s.%s.tmp" % (name, uuid.uuid4().hex))
    try:
        with open(temporary, "xb") as output_file:
            pickle.dump(model, output_file)
            output_file.flush()
            os.fsync(output_file.fileno())
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):  # the write failed: the old file stays
            os.remove(temporary)


def read_model_file(path: str) -> dict:
    """The model file's dictionary, checked to hold the six fitted parts, each
    of a kind that prediction can use: a bad file is refused here, not at the
    first candidate entry of a backtest."""
    with open(path, "rb") as input_file:
        try:
            contents = input_file.read()
            # Loading imports the modules the file names that are not yet
            # imported: Ctrl-C held over it, as over every first-use import
            # (see ctrl_c_held), and over nothing slower than the load.
            with ctrl_c_held():
                model = pickle.loads(contents)
        except Exception as error:  # noqa: BLE001  (any unpickling failure means the same to the user)
            raise pickle.UnpicklingError(
                "The model file %s cannot be read as an optimal entry classifier (truncated, empty or not "
                "a pickle of its model dictionary): %s: %s" % (path, type(error).__name__, error)
            ) from error
    if type(model) is not dict:
        raise Exception(
            "The model file %s holds a %s, not an optimal entry classifier" % (path, type(model).__name__)
        )
    missing = [key for key in MODEL_KEYS if key not in model]
    if missing:
        raise Exception("The model file %s lacks %s" % (path, ", ".join(repr(key) for key in missing)))
    for key, (is_usable, what) in _PART_KINDS.items():
        if not is_usable(model[key]):
            raise TypeError(
                "The model file %s holds a %s under %r, which should be %s"
                % (path, type(model[key]).__name__, key, what)
            )
    return model


def _has_method(name):
    return lambda part: callable(getattr(part, name, None))


def _column_positions(part) -> bool:
    if not isinstance(part, (list, tuple, np.ndarray)):
        return False
    positions = np.asarray(part)
    return positions.ndim == 1 and (positions.size == 0 or positions.dtype.kind in "iu")


def _column_names(part) -> bool:
    return isinstance(part, (list, tuple, np.ndarray, pd.Index)) and np.ndim(part) == 1


# What prediction does with each part (FittedPreprocessing.transform, then predict).
_PART_KINDS = {
    "imputer": (_has_method("transform"), "a fitted imputer with a transform method"),
    "no_variance_cols": (_column_positions, "a one-dimensional list or array of column positions"),
    "features_to_drop_from_multicollinearity": (_column_names, "a one-dimensional list of column names"),
    "scaler": (_has_method("transform"), "a fitted scaler with a transform method"),
    "select_top_k_features": (_has_method("transform"), "a fitted feature selector with a transform method"),
    "classifier_model": (_has_method("predict"), "a fitted classifier with a predict method"),
}


def modification_time(path: str) -> str:
    """The file's modification time in UTC, to the second."""
    modified = datetime.datetime.fromtimestamp(os.stat(path).st_mtime, tz=datetime.timezone.utc)
    return modified.strftime("%Y-%m-%d %H:%M:%S UTC")
