"""One live step of the pairs factor (every pair stepped once on the newest
window) against a full rerun of the walk over every bar.

Run on demand: python bench/bench_live_step.py [--securities N] [--bars N] [--window W]
First checks that the live step equals the walk's next row on one bar more,
then prints the time of the walk, its cost per bar, the time of the live step
and of a whole predict() without rerun, and the step's cost in walk bars.
"""

import argparse
import logging
import os
import sys

import numpy as np

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

from bench_bootstrap import timed  # noqa: E402
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402
from trading_params import TRADING_PARAMS  # noqa: E402

WALK = "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor"
WINDOW = "__populate_rolling_window_matrix"
STEP = "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor"


def factor_on(frame):
    return PairsTradingSerialCointegrationFactor("bench", frame, 1440, [], True)


def live_step(factor, params, window):
    bars, columns = factor._data_matrix.shape
    rows = getattr(factor, WINDOW)(np.zeros((window, columns)), factor._data_matrix, bars - window, window, columns)
    return getattr(factor, STEP)(params, rows, window)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--securities", type=int, default=50)
    parser.add_argument("--bars", type=int, default=600)
    parser.add_argument("--window", type=int, default=120)
    args = parser.parse_args()
    logging.getLogger(" ").setLevel(logging.ERROR)  # no slippage-estimate warnings
    params = dict(TRADING_PARAMS, size_of_rolling_windows=args.window)

    frame = make_ohlcv_frame(args.securities, args.bars + 1, 1440, args.securities // 2, seed=11)
    factor, longer = factor_on(frame.iloc[: args.bars]), factor_on(frame)
    walk_time, _ = timed(getattr(factor, WALK), params, factor._data_matrix, args.window)
    walked = getattr(longer, WALK)(params, longer._data_matrix, args.window)
    step_positions = live_step(factor, params, args.window).copy()
    assert np.array_equal(step_positions, walked[args.bars]), "live step differs from the walk's next row"

    # Steps continue the state; each timed call is one more bar beyond the data.
    step_time, _ = timed(live_step, factor, params, args.window, repeat=20)
    factor._factor_best_params_dict = params
    factor._last_updated_positions_time = factor._data_datetime_array[-1] - np.timedelta64(1, "D")
    predict_time, _ = timed(lambda: factor.predict(True, False, 1e5, 10**9))

    walked_bars = args.bars - args.window
    per_bar = walk_time / walked_bars
    pairs = args.securities * (args.securities - 1) // 2
    print(f"{args.securities} securities ({pairs} pairs), {args.bars} daily bars, window {args.window}")
    print(f"full walk (rerun): {walk_time * 1e3:9.2f} ms  = {per_bar * 1e3:.3f} ms per bar over {walked_bars} bars")
    print(f"live step:         {step_time * 1e3:9.2f} ms  = {step_time / per_bar:.2f} walk bars")
    print(f"predict() step:    {predict_time * 1e3:9.2f} ms  = {predict_time / per_bar:.2f} walk bars")
    print(f"rerun / live step: {walk_time / step_time:9.1f}x")


if __name__ == "__main__":
    main()
