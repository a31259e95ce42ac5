"""The finML hooks of the factor: the feature engineer and the entry
classifier handed over at construction, the trade store emptied, and a saved
classifier loaded when one exists."""

from tarnwick._common.fork_safe_locks import not_waited_for_by_forks
from tarnwick.factors.technical._signal import TRADE_RECORD_KEYS


def initialize_finML_data_structures(self, finML_calverett, finML_optimal_entry_model):
    """Hands the feature engineer and the entry classifier to the factor.

    Empties the trade store and loads a saved classifier when one exists, after
    which entries are gated by it.

    Args:
        finML_calverett: the feature engineer, or None
        finML_optimal_entry_model: the entry classifier, or None
    """
    self._finML_calverett = finML_calverett
    self._finML_optimal_entry_model = finML_optimal_entry_model
    self._finml_trades_count = 0
    self._finml_clean_single_trade_store_dict = dict.fromkeys(TRADE_RECORD_KEYS)
    self._finml_trades_store_dict = {}
    self._finML_optimal_entry_ready = False
    self._finML_optimal_entry_ready = getattr(self, "__check_if_finML_optimal_entry_exists_and_load")()


def check_if_finML_optimal_entry_exists_and_load(self):
    if self._finML_optimal_entry_model is None:
        return False
    load = getattr(self._finML_optimal_entry_model, "__check_and_load_optimal_entry_classifier")
    # The classifier's own code, which may wait on anything.
    with not_waited_for_by_forks():
        return load(factor_name=self._study_name)
