"""Small stand-ins for the feature engineer and the entry classifier, and
entry classifiers whose trials fail or kill their process."""

import os
import signal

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
