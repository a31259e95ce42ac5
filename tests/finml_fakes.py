"""Small stand-ins for the feature engineer and the entry classifier, and
entry classifiers whose trials fail, kill their process or start joblib pools."""

import os
import signal
import time

import numpy as np

from tarnwick._common.private_names import expose_private_methods
from tarnwick.finML.kestrine import OptimalEntryClassifier


class FakeFeatureEngineer:
    """Three features of the window; remembers every call."""

    def __init__(self, fail_at_call=None):
        self.calls = []
        self.fail_at_call = fail_at_call

    def generate_features_for_pair_spreads(self, *, pair_of_security, pair_hedge_ratios, data_column_names_array,
                                           rolling_window_matrix_array):
        self.calls.append({
            "pair": pair_of_security,
            "hedge_ratios": pair_hedge_ratios,
            "window": rolling_window_matrix_array,
            "columns": data_column_names_array,
        })
        if self.fail_at_call is not None and len(self.calls) == self.fail_at_call:
            raise RuntimeError("feature engineer failed")
        close = list(data_column_names_array).index(pair_of_security[0] + "_close")
        return {
            "float64_first_close_spread": float(rolling_window_matrix_array[0, close]),
            "float64_last_close_spread": float(rolling_window_matrix_array[-1, close]),
            "float64_hedge_ratio_all_others": float(pair_hedge_ratios[0]),
        }


class AlternatingClassifier:
    """Takes every other entry, starting with the first; remembers the rows."""

    def __init__(self):
        self.rows = []

    def predict(self, one_row_df):
        self.rows.append(one_row_df)
        return np.array([len(self.rows) % 2])


class SavedClassifier(AlternatingClassifier):
    """An alternating classifier that reports a saved model as loaded."""

    def __init__(self):
        super().__init__()
        self.loads = []


def _check_and_load(self, factor_name):
    self.loads.append(factor_name)
    return True


setattr(SavedClassifier, "__check_and_load_optimal_entry_classifier", _check_and_load)


KILL_FILE = "kill-the-classifier-worker-that-finds-me"


@expose_private_methods
class SelfKillingClassifier(OptimalEntryClassifier):
    """The first trial that finds KILL_FILE in the working directory removes it
    and kills its own process, as the system's out-of-memory killer would."""

    __slots__ = ()

    def __single_instance_optimal_entry_classifier_chimera_fit(self, *args):
        try:
            os.remove(KILL_FILE)
            os.kill(os.getpid(), signal.SIGKILL)
        except FileNotFoundError:
            pass
        return getattr(super(), "__single_instance_optimal_entry_classifier_chimera_fit")(*args)


@expose_private_methods
class FailingClassifier(OptimalEntryClassifier):
    __slots__ = ()

    def __single_instance_optimal_entry_classifier_chimera_fit(self, *args):
        raise ValueError("every trial fails")


# Where each trial of the classifiers below leaves its process's pid once
# its pool is there (in the working directory, which the workers share).
POOLS_FOLDER = "trial-pools"
# Far beyond any test's wait: the fit ends first, and with it the worker.
HOLD_SECONDS = 3600
# A cap against a hang only: the other worker's trial starts its pool long before.
POOLS_WAIT_SECONDS = 600


class FitEndingError(BaseException):
    """Raised by a trial: no trial error the study catches, it ends the fit."""


def _start_a_pool_and_say_so():
    """A library step on a joblib pool of two processes, as a trial's mutual
    information is on a worker given two threads or more (here whatever the
    machine's cores), the pool kept for the next step."""
    from sklearn.feature_selection import mutual_info_classif

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 4))
    mutual_info_classif(X, (X[:, 0] > 0).astype(int), n_jobs=2, random_state=0)
    os.makedirs(POOLS_FOLDER, exist_ok=True)
    open(os.path.join(POOLS_FOLDER, str(os.getpid())), "w").close()


def processes_with_pools(work="."):
    """How many processes' trials have started their pool, in the working directory ``work``."""
    folder = os.path.join(work, POOLS_FOLDER)
    return len(os.listdir(folder)) if os.path.isdir(folder) else 0


@expose_private_methods
class PoolStartingClassifier(OptimalEntryClassifier):
    """Each trial starts a joblib pool, then scores as the classifier's does."""

    __slots__ = ()

    def __single_instance_optimal_entry_classifier_chimera_fit(self, *args):
        _start_a_pool_and_say_so()
        return getattr(super(), "__single_instance_optimal_entry_classifier_chimera_fit")(*args)


@expose_private_methods
class PoolHoldingClassifier(OptimalEntryClassifier):
    """Each trial starts a joblib pool and holds on until its worker ends:
    the fit is interrupted meanwhile."""

    __slots__ = ()

    def __single_instance_optimal_entry_classifier_chimera_fit(self, *args):
        _start_a_pool_and_say_so()
        time.sleep(HOLD_SECONDS)


@expose_private_methods
class PoolHoldingFitEndingClassifier(OptimalEntryClassifier):
    """Each trial starts a joblib pool; the first, once two processes hold
    one, ends the fit with an error, the others hold on until their worker
    ends."""

    __slots__ = ()

    def __single_instance_optimal_entry_classifier_chimera_fit(self, *args):
        _start_a_pool_and_say_so()
        if args[-1].number != 0:
            time.sleep(HOLD_SECONDS)
        ends_at = time.monotonic() + POOLS_WAIT_SECONDS
        while processes_with_pools() < 2 and time.monotonic() < ends_at:
            time.sleep(0.05)
        raise FitEndingError("the first trial ends the fit")
