import copy
import pickle

import pandas as pd
import pytest

from tarnwick.utils.inference.inference import Inference

FAILED = "Unable to properly infer securities from OHCLV df"
CLOSE = "'_close' labels without a matching '_volume' label: "
VOLUME = "'_volume' labels without a matching '_close' label: "


def frame(*labels):
    return pd.DataFrame(columns=list(labels))


def ohlcv(*names):
    return [n + s for n in names for s in ("_open", "_high", "_low", "_close", "_volume")]


@pytest.mark.parametrize(
    "labels, expected",
    [
        ([], []),
        (["A_open", "A_high", "A_low"], []),
        (ohlcv("A", "B"), ["A", "B"]),
        (["B_close", "A_volume", "A_close", "B_volume"], ["B", "A"]),
        (ohlcv("BTC_USDT"), ["BTC_USDT"]),
        (["A_close", "A_close", "A_volume", "A_volume"], ["A", "A"]),
        (["A_close_adjusted", "A_volume"], ["A"]),
        (["_close", "_volume"], [""]),
    ],
    ids=["empty", "no-close-or-volume", "two", "close-order-rules", "underscores",
         "duplicates", "close-inside-label", "bare-suffixes"],
)
def test_infers_names_in_close_column_order(labels, expected):
    assert Inference().infer_securities_from_OHCLV_df(frame(*labels)) == expected


@pytest.mark.parametrize(
    "labels, detail",
    [
        (["A_close"], CLOSE + "'A_close'."),
        (["A_close", "B_volume"], CLOSE + "'A_close'; " + VOLUME + "'B_volume'."),
        (["A_close", "A_close", "A_volume"], CLOSE + "'A_close', 'A_close'."),
        (ohlcv("X_close"), CLOSE + "'X_close_open', 'X_close_high', 'X_close_low', 'X_close_close', "
                                   "'X_close_volume'; " + VOLUME + "'X_close_volume'."),
        (ohlcv("X_volume"), CLOSE + "'X_volume_close'; " + VOLUME + "'X_volume_open', 'X_volume_high', "
                                    "'X_volume_low', 'X_volume_close', 'X_volume_volume'."),
        (["A_close", "A_Volume", "A.volume"], CLOSE + "'A_close'; labels that end in no field: 'A_Volume', 'A.volume'."),
    ],
    ids=["no-volume", "names-differ", "counts-differ", "name-with-close", "name-with-volume", "field-misspelt"],
)
def test_mismatched_close_and_volume_labels_fail_naming_them(labels, detail):
    with pytest.raises(Exception) as excinfo:
        Inference().infer_securities_from_OHCLV_df(frame(*labels))
    assert type(excinfo.value) is Exception and len(excinfo.value.args) == 1
    assert excinfo.value.args[0].startswith(FAILED + ": " + detail + " Label each security's five columns ")


def test_numeric_label_raises_type_error():
    with pytest.raises(TypeError):
        Inference().infer_securities_from_OHCLV_df(pd.DataFrame({0: [1.0]}))


def test_result_is_a_new_list_every_call():
    inference, df = Inference(), frame(*ohlcv("A"))
    first = inference.infer_securities_from_OHCLV_df(df)
    first.append("Z")
    assert inference.infer_securities_from_OHCLV_df(df) == ["A"]


def test_call_forms():
    assert isinstance(Inference(1, key="ignored"), Inference)
    with pytest.raises(TypeError):
        Inference().infer_securities_from_OHCLV_df(clean_OHCLV_dataframe=frame())
    with pytest.raises(TypeError):
        Inference().infer_securities_from_OHCLV_df()
    with pytest.raises(AttributeError):
        Inference().anything = 1


def test_subclass_override_runs():
    class Fixed(Inference):
        def infer_securities_from_OHCLV_df(self, df):
            return ("not", "a", "list")

    assert Fixed().infer_securities_from_OHCLV_df(frame()) == ("not", "a", "list")


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_refuses_pickling_and_copying(action):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        action(Inference())
