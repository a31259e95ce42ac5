import numpy as np
import pytest
from statsmodels.tsa.vector_ar.vecm import coint_johansen

from tarnwick import _engine
from tarnwick.synthetic import make_ohlcv_frame, security_names
from tarnwick.utils.inference.inference import Inference


@pytest.mark.parametrize("resolution", [1440, 60, 5])
def test_layout_and_consistency(resolution):
    df = make_ohlcv_frame(n_securities=5, n_bars=400, resolution_in_mins=resolution, seed=1)
    assert str(df.index.tz) == "UTC" and df.index.is_monotonic_increasing and df.index.is_unique
    assert Inference().infer_securities_from_OHCLV_df(df) == security_names(5)
    assert df.shape == (400, 25) and np.isfinite(df.to_numpy()).all()
    for name in security_names(5):
        o, h, l, c, v = (df[name + s].to_numpy() for s in ("_open", "_high", "_low", "_close", "_volume"))
        assert (l <= np.minimum(o, c)).all() and (np.maximum(o, c) <= h).all()
        assert (l > 0).all() and (v > 0).all()


def test_same_seed_same_frame():
    assert make_ohlcv_frame(seed=7).equals(make_ohlcv_frame(seed=7))
    assert not make_ohlcv_frame(seed=7).equals(make_ohlcv_frame(seed=8))


def test_pairs_are_cointegrated_and_walks_are_not():
    df = make_ohlcv_frame(n_securities=6, n_bars=1000, n_cointegrated_pairs=2, seed=0)
    log_close = np.log(df[[n + "_close" for n in security_names(6)]].to_numpy())

    def trace_stat_over_critical(i, j):
        result = coint_johansen(log_close[:, [i, j]], 1, 0)
        return result.lr1[0] / result.cvt[0, 1]  # 95 % critical value

    assert trace_stat_over_critical(0, 1) > 1.0 and trace_stat_over_critical(2, 3) > 1.0
    assert trace_stat_over_critical(4, 5) < 1.0


def _acceptance_rates(frame, n_securities, window, n_pairs=2, stride=10):
    """Share of rolling windows in which the engine's Johansen test accepts the
    planted pairs, and the same share for every other pair."""
    log_close = np.log(frame[[n + "_close" for n in security_names(n_securities)]].to_numpy())
    planted = {(2 * k, 2 * k + 1) for k in range(n_pairs)}
    accepted = {True: [], False: []}
    for i in range(n_securities):
        for j in range(i + 1, n_securities):
            for start in range(0, len(frame) - window, stride):
                a = np.ascontiguousarray(log_close[start:start + window, i])
                b = np.ascontiguousarray(log_close[start:start + window, j])
                accepted[(i, j) in planted].append(_engine.johansen(a, b, 1)[2])
    return np.mean(accepted[True]), np.mean(accepted[False])


@pytest.mark.parametrize("window", [126, 252, 500])
def test_fast_reverting_pairs_are_found_on_rolling_windows(window):
    # Windows the factor's search space draws (31 bars to half the frame): the
    # planted pairs must stand out from the independent ones window by window,
    # not only over the whole frame.
    planted, independent = zip(*(
        _acceptance_rates(make_ohlcv_frame(n_securities=6, n_bars=1000, seed=seed, half_life_range=(2.0, 8.0)),
                          6, window)
        for seed in range(3)
    ))
    assert np.mean(planted) >= 0.55 and np.mean(planted) >= 2 * np.mean(independent)
    if window >= 252:
        assert np.mean(planted) >= 0.85


def test_half_life_range_is_checked_and_default_frames_are_unchanged():
    assert make_ohlcv_frame(seed=3).equals(make_ohlcv_frame(seed=3, half_life_range=(5.0, 40.0)))
    for bad in [(0.0, 8.0), (8.0, 2.0), (2.0, np.inf), (np.nan, 4.0)]:
        with pytest.raises(ValueError, match="half_life_range"):
            make_ohlcv_frame(half_life_range=bad)
