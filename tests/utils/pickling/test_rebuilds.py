"""Rebuild functions of pickled objects, and the module name pickles carry."""

import pickle
import sys
import types

import pandas as pd
import pytest

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.pickling import rebuilds

SHADOW = "raise ImportError('the user\\'s own utils package was imported')\n"


def small_factor():
    frame = make_ohlcv_frame(2, 260, 1440, 1, seed=3)
    frame = frame.set_axis(pd.date_range("2022-01-01", periods=260, freq="D", tz="UTC", unit="ns"))
    return PairsTradingSerialCointegrationFactor("u", frame, 1440, [], False)


def test_pickles_name_the_package_module_even_with_a_user_utils_package(tmp_path, monkeypatch):
    # A user's own top-level "utils" package must never be what unpickling imports.
    (tmp_path / "utils" / "pickling").mkdir(parents=True)
    (tmp_path / "utils" / "__init__.py").write_text("")
    (tmp_path / "utils" / "pickling" / "__init__.py").write_text("")
    (tmp_path / "utils" / "pickling" / "rebuilds.py").write_text(SHADOW)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("utils", "utils.pickling", "utils.pickling.rebuilds"):
        monkeypatch.delitem(sys.modules, name, raising=False)

    factor = small_factor()
    payload = pickle.dumps(factor)
    assert b"tarnwick.utils.pickling.rebuilds" in payload
    copy = pickle.loads(payload)
    assert copy._securities_names_list == ["SEC00", "SEC01"]
    assert copy.get_clean_dataframe().equals(factor.get_clean_dataframe())
    assert "utils.pickling.rebuilds" not in sys.modules


class Recorder:
    def __init__(self, *args):
        self.args = args


@pytest.mark.parametrize("function, module, class_name, count", [
    ("rebuild_optimal_entry_classifier", "tarnwick.finML.kestrine", "OptimalEntryClassifier", 11),
    ("rebuild_ostrelle", "tarnwick.connections.binance.ostrelle", "BinanceConnection", 2),
])
def test_other_rebuilds_construct_their_class_from_the_values_in_order(monkeypatch, function, module, class_name,
                                                                       count):
    fake = types.ModuleType(module)
    setattr(fake, class_name, Recorder)
    monkeypatch.setitem(sys.modules, module, fake)
    values = tuple(range(count))
    built = getattr(rebuilds, function)(*values)
    assert isinstance(built, Recorder) and built.args == values
