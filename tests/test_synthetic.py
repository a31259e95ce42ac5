import numpy as np
import pytest
from statsmodels.tsa.vector_ar.vecm import coint_johansen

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
