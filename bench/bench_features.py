"""Features of one candidate entry, window 250, at 10, 50 and 200 securities:
FeatureEngineer against the column-by-column formulation it replaces (one
name search per column, one security after the other), and the share of an
entry spent in the 126 TA-Lib calls.

Run on demand: python bench/bench_features.py [--window N] [--securities N ...]
Checks that both give the same 126 values (NaN in the same places) first.
"""

import argparse
import os
import sys

import numpy as np

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(_ROOT, "tests"))
sys.path.append(_ROOT)

import oracles_features as oracle  # noqa: E402
from bench_bootstrap import timed  # noqa: E402
from tarnwick.finML import _indicator_features, calverett  # noqa: E402
from tarnwick.finML.calverett import FeatureEngineer  # noqa: E402
from tarnwick.synthetic import make_ohlcv_frame  # noqa: E402

FIELDS = ("open", "high", "low", "close", "volume")


def make_entry(securities, window, seed=3):
    frame = make_ohlcv_frame(securities, window + 30, 1440, securities // 4, seed)
    names = np.asarray([str(c) for c in frame.columns], dtype=np.str_)
    pair = (names[3][: -len("_close")], names[8][: -len("_close")])
    return pair, (1.0, -0.8), names, np.ascontiguousarray(frame.to_numpy()[-window:])


def indicator_calls(inputs, window):
    periods = _indicator_features.window_periods(window)
    features = {}
    for key, function_name, side, keywords in _indicator_features.FEATURE_CALLS:
        kwargs = {keyword: periods[period] for keyword, period in keywords}
        features[key] = getattr(calverett, function_name)(inputs[side], **kwargs)[window - 1]
    return features


def synthetic_inputs(pair, hedge_ratios, names, matrix):
    basket, _ = oracle.all_other_ohclv(names, matrix, oracle.other_securities(names, pair))
    return {"spread": dict(zip(FIELDS, oracle.spread_ohclv(names, matrix, pair, hedge_ratios))),
            "all_others": dict(zip(FIELDS, basket))}


def reference(pair, hedge_ratios, names, matrix):
    return indicator_calls(synthetic_inputs(pair, hedge_ratios, names, matrix), matrix.shape[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--window", type=int, default=250)
    parser.add_argument("--securities", type=int, nargs="+", default=[10, 50, 200])
    args = parser.parse_args()

    engineer = FeatureEngineer()
    print("%10s %12s %12s %8s %14s %12s" % ("securities", "reference", "ours", "ratio", "126 TA-Lib", "our code"))
    # A basket of many securities can overflow exp(); the values are kept as they come.
    np.seterr(over="ignore")
    for securities in args.securities:
        entry = make_entry(securities, args.window)
        reference_time, expected = timed(reference, *entry, repeat=5)
        ours_time, got = timed(engineer.generate_features_for_pair_spreads, *entry, repeat=20)
        assert list(got) == list(expected)
        np.testing.assert_array_equal(list(got.values()), list(expected.values()))
        inputs = synthetic_inputs(*entry)
        talib_time, _ = timed(indicator_calls, inputs, args.window, repeat=20)
        print("%10d %9.2f ms %9.2f ms %7.1fx %8.2f ms %3.0f%% %9.2f ms"
              % (securities, reference_time * 1e3, ours_time * 1e3, reference_time / ours_time, talib_time * 1e3,
                 100 * talib_time / ours_time, (ours_time - talib_time) * 1e3))
    print("equal: 126 values at every size; times are per entry (best of repeated calls)")


if __name__ == "__main__":
    main()
