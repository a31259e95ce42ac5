"""The engine's walk against the plain library transcription, run by run."""

import numpy as np
import pytest

from finml_fakes import AlternatingClassifier, FakeFeatureEngineer
from oracles_signal import PairsWalkOracle, trading_params
from signal_host import host_and_frame
from tarnwick.factors.technical._signal import pair_state_dicts


def oracle_for(host, **finml):
    oracle = PairsWalkOracle(host._data_matrix, host._data_column_names_array, host._data_datetime_array,
                             host._securities_names_list, host._NEW_SPREAD_UPDATE_INTERVAL, **finml)
    oracle.MAX_ZSCORE_ROLLING_WINDOW = host._MAX_ZSCORE_ROLLING_WINDOW
    return oracle


def trade_keys(store):
    return [(r["trade_securities"], r["time_of_entry"], r["time_of_exit"], r["trade_label"]) for r in store.values()]


def assert_same_run(host, oracle, window):
    """Identical trades, positions within 1e-9, the same per-pair state."""
    assert trade_keys(host._finml_trades_store_dict) == trade_keys(oracle.finml_trades_store_dict)
    np.testing.assert_allclose([r["trade_returns"] for r in host._finml_trades_store_dict.values()],
                               [r["trade_returns"] for r in oracle.finml_trades_store_dict.values()], rtol=1e-9)
    np.testing.assert_allclose(host._raw_positions_matrix_array[window:], oracle.raw_positions_matrix_array[window:],
                               rtol=1e-9, atol=1e-9)
    assert host._finml_trades_count == oracle.finml_trades_count
    assert host._pairs_of_securities_list == oracle.pairs_of_securities_list
    state = pair_state_dicts(host)
    pairs = oracle.pairs_of_securities_list
    assert state["pairs_of_securities_and_spread_position_dict"] == oracle.spread_position
    assert state["pairs_of_securities_and_halflife_dict"] == oracle.halflife
    assert state["pairs_of_securities_and_is_cointegrated_dict"] == oracle.is_cointegrated
    assert state["pairs_of_securities_and_need_new_hedge_ratios_and_halflife_countdown_dict"] == (
        oracle.reestimation_countdown)
    assert state["pairs_of_securities_and_need_triple_barrier_adjustment_countdown_dict"] == oracle.barrier_countdown
    assert state["pairs_of_securities_and_block_spread_pos_to_preserve_time_branch"] == oracle.vetoed
    for ours, theirs in [("pairs_of_securities_and_take_profit_spread_value_dict", oracle.take_profit),
                         ("pairs_of_securities_and_stop_loss_spread_value_dict", oracle.stop_loss),
                         ("pairs_of_securities_and_countdown_to_time_stop_dict", oracle.time_stop),
                         ("pairs_of_securities_and_hedge_ratios_dict",
                          {p: tuple(oracle.hedge_ratios[p]) for p in pairs})]:
        np.testing.assert_allclose(np.array([state[ours][p] for p in pairs], dtype=float),
                                   np.array([theirs[p] for p in pairs], dtype=float), rtol=1e-9, atol=1e-12)


RUNS = {
    # n_securities, n_bars, bars per trading day, params
    "daily": (4, 300, 1, trading_params(60)),
    "smallest-window": (3, 260, 1, trading_params(31, zscore_halflife_multiplier=1.5,
                                                  time_stop_halflife_multiplier=4.0)),
    "three-bars-a-day": (4, 420, 3, trading_params(90, starting_sd_for_position_entry=1,
                                                   take_profit_std_multiplier=0.5)),
    "tight-barriers": (3, 300, 1, trading_params(45, take_profit_std_multiplier=0.2, stop_loss_std_multiplier=0.3,
                                                 time_stop_adjustment_sensitivity=0.25)),
}


@pytest.mark.parametrize("run", list(RUNS))
def test_walk_matches_library_transcription(rng, run):
    n_securities, n_bars, per_day, params = RUNS[run]
    seed = int(rng.integers(0, 1000))
    host, _ = host_and_frame(n_securities=n_securities, n_bars=n_bars, seed=seed, resolution_in_mins=1440,
                             n_cointegrated_pairs=n_securities // 2, bars_per_trading_day=per_day)
    window = params["size_of_rolling_windows"]
    result = host.walk(params)
    oracle = oracle_for(host)
    oracle.walk(params, window)
    assert result is host._raw_positions_matrix_array
    assert len(host._finml_trades_store_dict) > 2  # the parameters trade
    assert_same_run(host, oracle, window)


def test_missing_volatility_key_fails_softly_on_stderr(capfd):
    host, _ = host_and_frame(seed=3)
    params = trading_params(60)
    del params["rolling_volatility_halflife_multiplier"]
    host.walk(params)
    oracle = oracle_for(host)
    oracle.walk(params, 60)
    assert len(host._finml_trades_store_dict) > 0
    assert_same_run(host, oracle, 60)
    err = capfd.readouterr().err
    assert "KeyError: 'rolling_volatility_halflife_multiplier'" in err
    assert "__get_current_volatility_multiplier" in err


def test_walk_leaves_rows_before_the_window_and_sets_the_bar_fields():
    host, _ = host_and_frame(seed=1)
    host._raw_positions_matrix_array[:] = 7.0
    host.walk(trading_params(60))
    positions = host._raw_positions_matrix_array
    assert np.all(positions[:60] == 7.0)
    assert not np.any(positions[60:] == 7.0)
    assert host._current_time == host._data_datetime_array[-1]
    np.testing.assert_array_equal(host._current_positions_array, positions[-1])
    # a larger window leaves the rows between the two windows as they were
    before = positions.copy()
    host.walk(trading_params(80))
    np.testing.assert_array_equal(positions[60:80], before[60:80])


def test_walk_without_a_full_window_only_resets_and_sets_current_time():
    host, _ = host_and_frame(n_bars=50, seed=2)
    host._raw_positions_matrix_array[:] = 3.0
    result = host.walk(trading_params(50))
    assert result is host._raw_positions_matrix_array and np.all(result == 3.0)
    assert host._pairs_of_securities_list == [("SEC00", "SEC01"), ("SEC00", "SEC02"), ("SEC00", "SEC03"),
                                              ("SEC01", "SEC02"), ("SEC01", "SEC03"), ("SEC02", "SEC03")]
    assert host._current_time == host._data_datetime_array[-1]
    assert len(host._finml_trades_store_dict) == 0


def test_two_walks_write_the_same_rows_and_store_the_trades_twice():
    host, _ = host_and_frame(seed=4)
    params = trading_params(60)
    first = host.walk(params).copy()
    trades = trade_keys(host._finml_trades_store_dict)
    second = host.walk(params)
    np.testing.assert_array_equal(first[60:], second[60:])
    assert trade_keys(host._finml_trades_store_dict) == trades + trades
    assert list(host._finml_trades_store_dict) == list(range(2 * len(trades)))
    assert host._finml_trades_count == 2 * len(trades)


def test_one_security_has_no_pairs_and_zero_rows():
    host, _ = host_and_frame(n_securities=1, n_cointegrated_pairs=0, n_bars=100, seed=0)
    host._raw_positions_matrix_array[:] = 5.0
    host.walk(trading_params(40))
    assert host._pairs_of_securities_list == []
    assert np.all(host._raw_positions_matrix_array[40:] == 0.0)


def test_read_only_data_is_accepted_and_never_written():
    host, _ = host_and_frame(seed=5)
    host._data_matrix.flags.writeable = False
    snapshot = host._data_matrix.copy()
    host.walk(trading_params(60))
    np.testing.assert_array_equal(host._data_matrix, snapshot)
    assert len(host._finml_trades_store_dict) > 0


@pytest.mark.parametrize(
    "params, error",
    [(None, TypeError), ([("size_of_rolling_windows", 60)], TypeError),
     ({"size_of_rolling_windows": 60}, KeyError),
     (trading_params(60, take_profit_std_multiplier=float("nan")), ValueError),
     (trading_params(60, stop_loss_std_multiplier=float("inf")), ValueError),
     (trading_params(60, zscore_halflife_multiplier="wide"), ValueError)],
    ids=["none", "list", "missing-keys", "nan", "inf", "text"],
)
def test_bad_params_fail_before_any_row_is_written(params, error):
    host, _ = host_and_frame(seed=0)
    with pytest.raises(error):
        getattr(host, "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor")(
            params, host._data_matrix, 60)
    assert not host._raw_positions_matrix_array.any()
    assert host._current_time == host._data_datetime_array[60]


@pytest.mark.parametrize("window", [0, -3])
def test_window_below_one_is_refused(window):
    host, _ = host_and_frame(seed=0)
    with pytest.raises(ValueError):
        getattr(host, "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor")(
            trading_params(), host._data_matrix, window)


def test_positions_matrix_must_have_one_row_per_bar():
    host, _ = host_and_frame(seed=0)
    host._raw_positions_matrix_array = np.zeros((10, 4))
    with pytest.raises(ValueError):
        host.walk(trading_params(60))


# live step -------------------------------------------------------------------
def live_step(host, window_matrix, params):
    return getattr(host, "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor")(
        params, window_matrix, params["size_of_rolling_windows"])


def populate(host, start, size):
    return getattr(host, "__populate_rolling_window_matrix")(None, host._data_matrix, start, size,
                                                              host._data_matrix.shape[1])


def test_live_steps_continue_the_walk_bar_for_bar():
    # A walk over the first 240 bars followed by one live step per newer bar
    # decides every later bar exactly as one walk over all bars does.
    params = trading_params(60)
    full, frame = host_and_frame(seed=6, n_bars=320)
    full.walk(params)
    partial, _ = host_and_frame(seed=6, n_bars=320)
    partial._MAX_ZSCORE_ROLLING_WINDOW = full._MAX_ZSCORE_ROLLING_WINDOW
    partial._data_matrix = full._data_matrix[:240]
    partial._data_datetime_array = full._data_datetime_array[:240]
    partial._datetime_length = 240
    partial._raw_positions_matrix_array = np.zeros((240, 4))
    partial.walk(params)
    partial._data_matrix = full._data_matrix
    for bar in range(240, 320):
        # The window ends with the newest bar, bar - 1; the step decides bar.
        window = full._data_matrix[bar - 60:bar]
        partial._current_time = full._data_datetime_array[bar]
        positions = live_step(partial, window, params)
        assert positions is partial._current_positions_array
        np.testing.assert_array_equal(positions, full._raw_positions_matrix_array[bar])
    assert trade_keys(partial._finml_trades_store_dict) == trade_keys(full._finml_trades_store_dict)
    assert len(partial._finml_trades_store_dict) > 0


def test_populate_returns_a_view_of_the_rows():
    host, _ = host_and_frame(seed=0)
    window = populate(host, 240, 60)
    assert np.shares_memory(window, host._data_matrix)
    np.testing.assert_array_equal(window, host._data_matrix[240:300])


@pytest.mark.parametrize("start, size", [(-10, 60), (250, 60), (0, 301), (299, 2)])
def test_window_that_does_not_fit_the_bars_is_an_error(start, size):
    host, _ = host_and_frame(seed=0)  # 300 bars
    with pytest.raises(Exception, match="does not fit the bars available"):
        populate(host, start, size)


def test_live_step_needs_the_window_size_and_a_per_pair_state():
    host, _ = host_and_frame(seed=0)
    params = trading_params(60)
    with pytest.raises(Exception, match="per-pair state"):
        live_step(host, host._data_matrix[-60:], params)
    host.walk(params)
    with pytest.raises(ValueError, match="rows"):
        live_step(host, host._data_matrix[-59:], params)


# finML hooks -------------------------------------------------------------------
def finml_run(seed, capsys=None, **finml):
    host, _ = host_and_frame(seed=seed, **finml)
    oracle_finml = {k: v for k, v in finml.items()}
    for key in ("finML_calverett", "finML_optimal_entry_model"):
        if oracle_finml.get(key) is not None:
            oracle_finml[key] = type(oracle_finml[key])()
    oracle = oracle_for(host, **oracle_finml)
    params = trading_params(60)
    oracle.walk(params, 60)
    oracle_out = capsys.readouterr().out if capsys else None
    host.walk(params)
    host_out = capsys.readouterr().out if capsys else None
    return host, oracle, oracle_out, host_out


def test_features_are_recorded_at_every_entry_while_fitting():
    engineer = FakeFeatureEngineer()
    host, oracle, _, _ = finml_run(7, finML_calverett=engineer, fit_finML=True)
    assert_same_run(host, oracle, 60)
    store = host._finml_trades_store_dict
    assert len(store) > 0 and all(record["features"] is not None for record in store.values())
    ours = [r["features"] for r in store.values()]
    theirs = [r["features"] for r in oracle.finml_trades_store_dict.values()]
    assert [list(f) for f in ours] == [list(f) for f in theirs]
    # the hedge ratio feature carries the engine's Johansen rounding
    np.testing.assert_allclose([list(f.values()) for f in ours], [list(f.values()) for f in theirs], rtol=1e-9)
    # every call saw a read-only view of W rows of the data, oldest first
    for call in engineer.calls:
        window = call["window"]
        assert window.shape == (60, host._data_matrix.shape[1]) and not window.flags.writeable
        assert np.shares_memory(window, host._data_matrix)
        assert call["columns"] is host._data_column_names_array
        assert isinstance(call["hedge_ratios"], tuple)
    # each trade's entry called the engineer with the W bars before its entry bar
    data = host._data_matrix
    called = set()
    for call in engineer.calls:
        offset = call["window"].__array_interface__["data"][0] - data.__array_interface__["data"][0]
        called.add((call["pair"], host._data_datetime_array[offset // data.strides[0] + 60]))
    assert {(r["trade_securities"], r["time_of_entry"]) for r in store.values()} <= called


def test_classifier_gates_entries_and_prints_its_verdicts(capsys):
    engineer = FakeFeatureEngineer()
    classifier = AlternatingClassifier()
    host, oracle, oracle_out, host_out = finml_run(
        8, capsys=capsys, finML_calverett=engineer, finML_optimal_entry_model=classifier,
        finML_optimal_entry_ready=True)
    assert_same_run(host, oracle, 60)
    assert host_out == oracle_out
    lines = host_out.splitlines()
    assert len(lines) == len(classifier.rows) == len(engineer.calls) > 2
    assert lines[0].startswith("CURRENT TIME: ") and lines[0].endswith(" | PREDICTION: True")
    assert lines[1].endswith(" | PREDICTION: False")
    assert " | PAIR: ('SEC" in lines[0]
    # the classifier saw one row with the features as columns
    assert classifier.rows[0].shape == (1, 3)
    assert list(classifier.rows[0].columns) == list(host._finml_trades_store_dict[0]["features"])
    # vetoed entries store nothing: about half the entries became trades
    assert len(host._finml_trades_store_dict) < len(lines)


def test_vetoed_positions_run_their_course_without_positions():
    # Entries fall on the same bars with and without the gate.
    fitting, _, _, _ = finml_run(9, finML_calverett=FakeFeatureEngineer(), fit_finML=True)
    gated_engineer = FakeFeatureEngineer()
    gated, _, _, _ = finml_run(9, finML_calverett=gated_engineer, finML_optimal_entry_model=AlternatingClassifier(),
                               finML_optimal_entry_ready=True)
    fitting_calls = fitting._finML_calverett.calls
    assert [c["pair"] for c in fitting_calls] == [c["pair"] for c in gated_engineer.calls]
    taken = trade_keys(gated._finml_trades_store_dict)
    assert set(taken) < set(trade_keys(fitting._finml_trades_store_dict))


def test_exception_in_a_hook_ends_the_walk_at_that_bar():
    complete, _ = host_and_frame(seed=7, finML_calverett=FakeFeatureEngineer(), fit_finML=True)
    complete.walk(trading_params(60))
    engineer = FakeFeatureEngineer(fail_at_call=3)
    host, _ = host_and_frame(seed=7, finML_calverett=engineer, fit_finML=True)
    with pytest.raises(RuntimeError, match="feature engineer failed"):
        host.walk(trading_params(60))
    failing_bar = int(np.searchsorted(host._data_datetime_array, host._current_time))
    assert 60 < failing_bar < 300
    positions = host._raw_positions_matrix_array
    np.testing.assert_array_equal(positions[:failing_bar], complete._raw_positions_matrix_array[:failing_bar])
    assert not positions[failing_bar:].any()
    # the trades closed before the failure are stored
    done = [k for k in trade_keys(complete._finml_trades_store_dict) if k[2] < host._current_time]
    assert trade_keys(host._finml_trades_store_dict) == done


def test_features_asked_without_a_feature_engineer_is_an_attribute_error():
    host, _ = host_and_frame(seed=7, fit_finML=True)
    with pytest.raises(AttributeError):
        host.walk(trading_params(60))
    assert not host._raw_positions_matrix_array[host._data_datetime_array > host._current_time].any()
