"""The README's live use says what the factor does after update(): each
claim below stands in its section and holds on a factor."""

import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame

README = Path(__file__).resolve().parents[1] / "README.md"
N_BARS = 300
HOLIDAY = pd.Timestamp("2016-03-02", tz="UTC")  # a Wednesday without a row


def live_use_section():
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Live use.*?(?=^## )", text, re.S | re.M)
    assert section, "README.md has no \"## Live use\" section"
    return " ".join(section.group(0).split())


def daily_frame():
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 8, n_cointegrated_pairs=2, seed=3)
    return frame.drop(index=HOLIDAY)


def the_constructors_bar_carries_each_columns_last_value():
    frame = daily_frame()
    bars = Factor("readme", frame, 1440, [], True).get_clean_dataframe()
    before = frame[frame.index < HOLIDAY].iloc[-1]
    filled = bars.loc[HOLIDAY.tz_localize(None)]
    prices = [label for label in frame.columns if not label.endswith("_volume")]
    volumes = [label for label in frame.columns if label.endswith("_volume")]
    pd.testing.assert_series_equal(filled[prices], before[prices], check_names=False)
    assert (filled[volumes] == 0.0).all()


def the_bound_and_the_slippage_estimates_stay_the_constructors():
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 120, n_cointegrated_pairs=2, seed=3)
    whole = Factor("readme", frame, 1440, [], True)
    updated = Factor("readme", frame.iloc[:N_BARS], 1440, [], True)
    constructed = updated._estimated_proportional_slippage_array.copy()
    new = frame.iloc[N_BARS:]
    updated.update(new.set_axis(new.index.tz_convert("UTC").tz_localize(None)))
    # Every bar the constructor makes was given: the bars are the same.
    np.testing.assert_array_equal(updated._data_matrix, whole._data_matrix)
    bounds = updated._MAX_ZSCORE_ROLLING_WINDOW, whole._MAX_ZSCORE_ROLLING_WINDOW
    assert bounds == (N_BARS // 2, (N_BARS + 120) // 2)
    np.testing.assert_array_equal(updated._estimated_proportional_slippage_array, constructed)
    assert not np.allclose(updated._estimated_proportional_slippage_array,
                           whole._estimated_proportional_slippage_array)


@pytest.mark.parametrize("claim, holds", [
    ("carrying each price column's last value (the last open, high, low and close, each its own) with zero volume",
     the_constructors_bar_carries_each_columns_last_value),
    ("Two values stay those of the constructor's bars after `update`: the z-score window's upper bound, half the "
     "constructor's bar count", the_bound_and_the_slippage_estimates_stay_the_constructors),
], ids=["the-constructors-filled-bar", "constructor-values-after-update"])
def test_what_the_live_use_section_says_holds(claim, holds):
    assert claim in live_use_section()
    holds()
