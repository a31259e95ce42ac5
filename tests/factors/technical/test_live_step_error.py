"""A live step that an error ends inside the engine (the feature engineer's or
the classifier's, called at an entry) may have stepped part of the pairs:
the next prediction starts from a backtest, never from that state."""

import logging

import numpy as np
import pytest

from finml_fakes import FakeFeatureEngineer
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from trading_params import add_best_trial

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

N_BARS = 300
NEW_BARS = 17
FAILING_BAR = 11  # of the new bars, from 0
STEP_ONLY = 10**9  # a rerun threshold beyond the new bars: predict steps each newest window alone


@pytest.fixture(scope="module")
def frame():
    """Spreads of short half-lives: on new bar 11 SEC01/SEC02 enters, after
    the three pairs of SEC00 have stepped. Those pairs stepped twice would
    re-estimate their hedge ratios a bar early, and from new bar 16 on the
    weights would differ."""
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 40, n_cointegrated_pairs=2, seed=5,
                             half_life_range=(2.0, 8.0))
    return frame.iloc[: N_BARS + NEW_BARS]


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def weights_bar_by_bar(frame, before_the_step=None):
    """The weights predicted after each new bar; ``before_the_step(factor, bar)``
    runs after each update."""
    factor = Factor("live", frame.iloc[:N_BARS], 1440, [], True)
    factor.predict()
    weights = []
    for bar in range(NEW_BARS):
        factor.update(zone_less(frame.iloc[N_BARS + bar : N_BARS + bar + 1]))
        if before_the_step is not None:
            before_the_step(factor, bar)
        weights.append(factor.predict(return_arrays=True, number_of_minutes_away_before_needing_to_rerun=STEP_ONLY))
    return weights


def test_after_a_step_the_engine_left_by_an_error_the_factor_predicts_as_undisturbed(frame, package_logger):
    package_logger.setLevel(logging.WARNING)
    add_best_trial(Factor("live", frame.iloc[:N_BARS], 1440, [], True))
    expected = weights_bar_by_bar(frame)
    engineer = FakeFeatureEngineer(fail_at_call=1)

    def failing_step(factor, bar):
        if bar != FAILING_BAR:
            return
        factor._finML_calverett, factor._fit_finML = engineer, True
        try:
            with pytest.raises(RuntimeError, match="feature engineer failed"):
                factor.predict(number_of_minutes_away_before_needing_to_rerun=STEP_ONLY)
        finally:
            factor._fit_finML = False

    weights = weights_bar_by_bar(frame, failing_step)
    assert [call["pair"] for call in engineer.calls] == [("SEC01", "SEC02")], "the error must end a step part way"
    for bar, (got, want) in enumerate(zip(weights, expected)):
        np.testing.assert_array_equal(got, want, err_msg="new bar %d" % bar)
