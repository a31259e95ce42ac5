"""update()'s arrays grow into spare rows: one bar does not copy the history,
and what a caller took before still shows the old bars."""

import logging

import numpy as np
import pandas as pd
import pytest

from tarnwick.factors.technical._bar_rows import appended_rows
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import TRADING_PARAMS, add_best_trial

BAR_ARRAYS = ("_data_datetime_array", "_data_matrix", "_close_columns_only_data_matrix_array",
              "_raw_positions_matrix_array")


def test_rows_are_written_in_place_only_past_every_view_handed_out():
    buffers = {}
    first = np.arange(6.0).reshape(3, 2)
    grown = appended_rows(buffers, "x", first, np.full((1, 2), 7.0))
    again = appended_rows(buffers, "x", grown, np.full((2, 2), 8.0))
    assert np.shares_memory(grown, again)  # the second append copied nothing
    np.testing.assert_array_equal(grown, np.vstack([first, [[7.0, 7.0]]]))
    np.testing.assert_array_equal(again[-2:], np.full((2, 2), 8.0))
    # A holder of an older view appends too: its rows are copied, the newer view stays.
    branch = appended_rows(buffers, "x", grown, np.full((1, 2), 9.0))
    assert not np.shares_memory(branch, again)
    np.testing.assert_array_equal(again[-2:], np.full((2, 2), 8.0))
    np.testing.assert_array_equal(branch[-1], [9.0, 9.0])


def test_update_grows_without_copying_and_leaves_what_was_taken(package_logger):
    frame = make_ohlcv_frame(n_securities=3, n_bars=310, n_cointegrated_pairs=1, seed=4)
    factor = Factor("rows", frame.iloc[:300], 1440, [], True)
    new = frame.iloc[300:].set_axis(frame.index[300:].tz_convert("UTC").tz_localize(None))
    factor.update(new.iloc[:1])
    taken = {name: getattr(factor, name) for name in BAR_ARRAYS}
    kept = {name: array.copy() for name, array in taken.items()}
    table = factor.get_clean_dataframe()
    table_before = table.copy()
    for row in range(1, 10):
        factor.update(new.iloc[row:row + 1])
    for name in BAR_ARRAYS:
        array = getattr(factor, name)
        assert len(array) == factor._datetime_length == 310
        assert np.shares_memory(array, taken[name]), name  # grown in place, not copied
        np.testing.assert_array_equal(taken[name], kept[name])
    pd.testing.assert_frame_equal(table, table_before)
    np.testing.assert_array_equal(factor._data_matrix[300:], new.to_numpy(dtype=np.float64)[:, :])


WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"


class HalvedPositions(Factor):
    """A subclass whose walk returns a matrix of its own: the factor's walk's positions, halved."""


setattr(HalvedPositions, WALK, lambda self, *args: getattr(Factor, WALK)(self, *args) * 0.5)


@pytest.mark.usefixtures("offline_in_tmp_dir")
def test_update_appends_to_the_positions_a_subclass_walk_returned(package_logger):
    # A run keeps the matrix its walk returns; a subclass's is not the view
    # update() handed out, whose rows still hold what the factor's walk wrote.
    package_logger.setLevel(logging.WARNING)
    frame = make_ohlcv_frame(n_securities=3, n_bars=302, n_cointegrated_pairs=1, seed=4)
    factor = HalvedPositions("rows", frame.iloc[:300], 1440, [], True)
    add_best_trial(factor, TRADING_PARAMS)
    new = frame.iloc[300:].set_axis(frame.index[300:].tz_convert("UTC").tz_localize(None))
    factor.update(new.iloc[:1])
    factor.get_full_backtest_results()
    positions = factor._raw_positions_matrix_array.copy()
    assert positions.any(), "the walk must trade"
    factor.update(new.iloc[1:])
    np.testing.assert_array_equal(factor._raw_positions_matrix_array, np.vstack([positions, np.zeros((1, 3))]))
