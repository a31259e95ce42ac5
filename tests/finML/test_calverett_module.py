import copy
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
import talib.abstract

from tarnwick.finML import calverett
from tarnwick.finML.calverett import FeatureEngineer, SampleWeights


def test_module_set_up():
    assert calverett.np is np and calverett.pd is pd
    assert calverett.logger is logging.getLogger(" ") and calverett.logger.level == logging.INFO
    assert logging.getLogger("blib2to3.pgen2.driver").level == logging.WARNING
    for name in ("BOP", "ADX", "ULTOSC", "HT_DCPHASE"):
        assert getattr(calverett, name) is getattr(talib.abstract, name)
    assert FeatureEngineer.__module__ == SampleWeights.__module__ == "tarnwick.finML.calverett"


@pytest.mark.parametrize("cls", [FeatureEngineer, SampleWeights])
@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
def test_refuses_to_be_pickled_or_copied(cls, copier):
    with pytest.raises(TypeError):
        copier(cls())


@pytest.mark.parametrize("cls", [FeatureEngineer, SampleWeights])
def test_construction_ignores_arguments_and_instances_hold_nothing(cls):
    instance = cls(1, "two", three=3)
    assert type(instance) is cls
    with pytest.raises(AttributeError):
        instance.anything = 1


def test_a_subclass_override_of_the_features_is_called():
    class Constant(FeatureEngineer):
        def generate_features_for_pair_spreads(self, *args, **kwargs):
            return {"float64_constant": 1.0}

    assert Constant().generate_features_for_pair_spreads(None, None, None, None) == {"float64_constant": 1.0}
