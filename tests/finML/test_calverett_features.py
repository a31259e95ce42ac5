import collections
import re

import numpy as np
import pytest
import talib.abstract

import oracles_features as oracle
from tarnwick.finML import calverett
from tarnwick.finML.calverett import FeatureEngineer
from tarnwick.synthetic import make_ohlcv_frame

FEATURE_NAMES = [
    "float64_bop_spread", "float64_bop_all_others",
    "float64_adx_spread_short", "float64_adx_spread_medium", "float64_adx_all_others_short",
    "float64_adx_all_others_medium",
    "float64_adxr_spread_short", "float64_adxr_all_others_short",
    "float64_aroonosc_spread_short", "float64_aroonosc_spread_medium", "float64_aroonosc_spread_long",
    "float64_aroonosc_all_others_short", "float64_aroonosc_all_others_medium", "float64_aroonosc_all_others_long",
    "float64_cci_spread_short", "float64_cci_spread_medium", "float64_cci_spread_long",
    "float64_cci_all_others_short", "float64_cci_all_others_medium", "float64_cci_all_others_long",
    "float64_cmo_spread_short", "float64_cmo_spread_medium", "float64_cmo_spread_long",
    "float64_cmo_all_others_short", "float64_cmo_all_others_medium", "float64_cmo_all_others_long",
    "float64_dx_spread_short", "float64_dx_spread_medium", "float64_dx_spread_long",
    "float64_dx_all_others_short", "float64_dx_all_others_medium", "float64_dx_all_others_long",
    "float64_mfi_spread_short", "float64_mfi_spread_medium", "float64_mfi_spread_long",
    "float64_mfi_all_others_short", "float64_mfi_all_others_medium", "float64_mfi_all_others_long",
    "float64_minus_di_spread_short", "float64_minus_di_spread_medium", "float64_minus_di_spread_long",
    "float64_minus_di_all_others_short", "float64_minus_di_all_others_medium", "float64_minus_di_all_others_long",
    "float64_mom_spread_short", "float64_mom_spread_medium", "float64_mom_spread_long",
    "float64_mom_all_others_short", "float64_mom_all_others_medium", "float64_mom_all_others_long",
    "float64_plus_di_spread_short", "float64_plus_di_spread_medium", "float64_plus_di_spread_long",
    "float64_plus_di_all_others_short", "float64_plus_di_all_others_medium", "float64_plus_di_all_others_long",
    "float64_plus_dm_spread_short", "float64_plus_dm_spread_medium", "float64_plus_dm_spread_long",
    "float64_plus_dm_all_others_short", "float64_plus_dm_all_others_medium", "float64_plus_dm_all_others_long",
    "float64_roc_spread_short", "float64_roc_spread_medium", "float64_roc_spread_long",
    "float64_roc_all_others_short", "float64_roc_all_others_medium", "float64_roc_all_others_long",
    "float64_rocp_spread_short", "float64_rocp_spread_medium", "float64_rocp_spread_long",
    "float64_rocp_all_others_short", "float64_rocp_all_others_medium", "float64_rocp_all_others_long",
    "float64_rocr_spread_short", "float64_rocr_spread_medium", "float64_rocr_spread_long",
    "float64_rocr_all_others_short", "float64_rocr_all_others_medium", "float64_rocr_all_others_long",
    "float64_rsi_spread_short", "float64_rsi_spread_medium", "float64_rsi_spread_long",
    "float64_rsi_all_others_short", "float64_rsi_all_others_medium", "float64_rsi_all_others_long",
    "float64_trix_spread_short", "float64_trix_all_others_short",
    "float64_willr_spread_short", "float64_willr_spread_medium", "float64_willr_all_others_short",
    "float64_willr_all_others_medium",
    "float64_apo_spread_medium_short", "float64_apo_spread_long_short", "float64_apo_all_others_medium_short",
    "float64_apo_all_others_long_short",
    "float64_ppo_spread_medium_short", "float64_ppo_spread_long_short", "float64_ppo_all_others_medium_short",
    "float64_ppo_all_others_long_short",
    "float64_ultosc_spread", "float64_ultosc_all_others",
    "float64_ad_spread", "float64_ad_all_others",
    "float64_adosc_spread", "float64_adosc_all_others",
    "float64_obv_spread", "float64_obv_all_others",
    "float64_trange_spread", "float64_trange_all_others",
    "float64_atr_spread_short", "float64_atr_spread_medium", "float64_atr_spread_long",
    "float64_atr_all_others_short", "float64_atr_all_others_medium", "float64_atr_all_others_long",
    "float64_natr_spread_short", "float64_natr_spread_medium", "float64_natr_spread_long",
    "float64_natr_all_others_short", "float64_natr_all_others_medium", "float64_natr_all_others_long",
    "float64_ht_dcperiod_spread", "float64_ht_dcperiod_all_others",
    "float64_ht_dcphase_spread", "float64_ht_dcphase_all_others",
]
FIELDS = ("open", "high", "low", "close", "volume")


def window(securities=6, rows=120, seed=3):
    frame = make_ohlcv_frame(securities, rows + 20, 1440, securities // 3, seed)
    names = np.asarray([str(c) for c in frame.columns], dtype=np.str_)
    securities_list = [name[: -len("_close")] for name in names if name.endswith("_close")]
    return names, np.ascontiguousarray(frame.to_numpy()[-rows:]), securities_list


def expected_features(names, matrix, pair, hedge_ratios):
    """Each feature read off its own name: the indicator, the side and the periods."""
    n = matrix.shape[0]
    periods = {"short": n // 5, "medium": n // 2, "long": 4 * n // 5}
    inputs = {
        "spread": dict(zip(FIELDS, oracle.spread_ohclv(names, matrix, pair, hedge_ratios))),
        "all_others": dict(zip(FIELDS, oracle.all_other_ohclv(names, matrix, oracle.other_securities(names, pair))[0])),
    }
    features = {}
    for key in FEATURE_NAMES:
        function, side, tag = re.fullmatch(r"float64_(.+?)_(spread|all_others)(_\w+)?", key).groups()
        if function == "ultosc":
            kwargs = {"timeperiod1": periods["short"], "timeperiod2": periods["medium"], "timeperiod3": periods["long"]}
        elif tag in ("_medium_short", "_long_short"):
            kwargs = {"fastperiod": periods[tag.split("_")[1]]}  # the library has no "shortperiod"
        else:
            kwargs = {"timeperiod": periods[tag[1:]]} if tag else {}
        features[key] = getattr(talib.abstract, function.upper())(inputs[side], **kwargs)[n - 1]
    return features


def test_the_126_features_in_their_fixed_order():
    assert len(FEATURE_NAMES) == len(set(FEATURE_NAMES)) == 126
    names, matrix, securities = window()
    features = FeatureEngineer().generate_features_for_pair_spreads((securities[0], securities[1]), (1.0, -0.7),
                                                                     names, matrix)
    assert list(features) == FEATURE_NAMES
    assert all(type(value) is np.float64 for value in features.values())


@pytest.mark.parametrize(
    "securities, rows, pair, hedge_ratios",
    [(4, 120, (0, 1), (1.0, -0.7)), (6, 250, (3, 1), (-0.4, 1.3)), (9, 34, (2, 8), (1.0, 1.0)),
     (5, 80, (4, 0), (2.5, -1.5))],
)
def test_features_equal_the_indicators_on_the_synthetic_series(securities, rows, pair, hedge_ratios):
    names, matrix, securities_list = window(securities, rows)
    pair = (securities_list[pair[0]], securities_list[pair[1]])
    features = FeatureEngineer().generate_features_for_pair_spreads(pair, hedge_ratios, names, matrix)
    expected = expected_features(names, matrix, pair, hedge_ratios)
    assert list(features) == list(expected)
    np.testing.assert_array_equal(list(features.values()), list(expected.values()))


class Recorder:
    """Stands in for one indicator: records the periods it is called with."""

    def __init__(self):
        self.calls = []

    def __call__(self, inputs, **kwargs):
        self.calls.append(kwargs)
        return np.arange(len(inputs["close"]), dtype=np.float64)


@pytest.mark.parametrize("rows, periods", [(31, (6, 15, 24)), (34, (6, 17, 27)), (100, (20, 50, 80))])
def test_periods_scale_with_the_window_and_indicators_are_looked_up_at_call_time(monkeypatch, rows, periods):
    names, matrix, securities = window(rows=rows)
    ultosc, apo = Recorder(), Recorder()
    monkeypatch.setattr(calverett, "ULTOSC", ultosc)
    monkeypatch.setattr(calverett, "APO", apo)
    features = FeatureEngineer().generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names, matrix)
    short, medium, long = periods
    assert ultosc.calls == [{"timeperiod1": short, "timeperiod2": medium, "timeperiod3": long}] * 2
    assert apo.calls == [{"fastperiod": medium, "shortperiod": short}, {"fastperiod": long, "shortperiod": short}] * 2
    assert all(type(value) is int for call in ultosc.calls + apo.calls for value in call.values())
    assert features["float64_ultosc_spread"] == features["float64_apo_all_others_long_short"] == rows - 1


def test_apo_and_ppo_ignore_the_short_period():
    # The abstract interface drops keywords that name no parameter; should a
    # release start refusing "shortperiod", dropping it keeps every value.
    names, matrix, securities = window(rows=120)
    inputs = dict(zip(FIELDS, oracle.spread_ohclv(names, matrix, tuple(securities[:2]), (1.0, -0.5))))
    for function in (talib.abstract.APO, talib.abstract.PPO):
        np.testing.assert_array_equal(function(inputs, fastperiod=60, shortperiod=24), function(inputs, fastperiod=60))
        np.testing.assert_array_equal(function(inputs, fastperiod=60, shortperiod=3), function(inputs, fastperiod=60))


def test_short_windows_give_nan_for_indicators_still_warming_up():
    names, matrix, securities = window(rows=40)
    features = FeatureEngineer().generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names, matrix)
    assert list(features) == FEATURE_NAMES
    assert np.isnan(features["float64_ht_dcphase_spread"]) and np.isnan(features["float64_ht_dcphase_all_others"])
    assert np.isfinite(features["float64_bop_spread"]) and np.isfinite(features["float64_rsi_all_others_short"])


def test_two_calls_give_distinct_equal_dictionaries():
    names, matrix, securities = window(rows=50)
    engineer = FeatureEngineer()
    first = engineer.generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names, matrix)
    second = engineer.generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names, matrix)
    assert first is not second and list(first) == list(second)
    np.testing.assert_array_equal(list(first.values()), list(second.values()))


def test_the_window_is_not_modified():
    names, matrix, securities = window()
    before = matrix.copy()
    FeatureEngineer().generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names, matrix)
    np.testing.assert_array_equal(matrix, before)


def test_a_zero_price_among_the_others_gives_nan_basket_features_not_an_error(monkeypatch):
    names, matrix, securities = window(securities=5)
    matrix[10, list(names).index(securities[3] + "_close")] = 0.0

    def eigh_must_not_run(*args):
        raise AssertionError("eigh called on a non-finite covariance")

    monkeypatch.setattr(np.linalg, "eigh", eigh_must_not_run)
    with np.errstate(divide="ignore", invalid="ignore"):
        features = FeatureEngineer().generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names,
                                                                         matrix)
    basket = [value for key, value in features.items() if "_all_others" in key]
    assert len(basket) == 63 and all(np.isnan(value) for value in basket if value != 0.0)
    assert np.isfinite(features["float64_rsi_spread_short"])


@pytest.mark.parametrize("securities", [3, 2])
def test_fewer_than_four_securities_are_refused(securities):
    names, matrix, securities_list = window(securities=securities)
    with pytest.raises(ValueError, match="features need at least four securities"):
        FeatureEngineer().generate_features_for_pair_spreads(tuple(securities_list[:2]), (1.0, -1.0), names, matrix)


Pair = collections.namedtuple("Pair", "first second")
NAMES, MATRIX, SECURITIES = window(rows=40)
PAIR = tuple(SECURITIES[:2])


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((list(PAIR), (1.0, 1.0), NAMES, MATRIX), {}, TypeError,
         r"Argument 'pair_of_security' has incorrect type \(expected tuple, got list\)"),
        ((Pair(*PAIR), (1.0, 1.0), NAMES, MATRIX), {}, TypeError, "expected tuple, got Pair"),
        ((PAIR, [1.0, 1.0], NAMES, MATRIX), {}, TypeError, "'pair_hedge_ratios'"),
        ((PAIR, (1.0, 1.0), list(NAMES), MATRIX), {}, TypeError, "expected numpy.ndarray, got list"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX.astype(np.float32)), {}, ValueError, "two-dimensional float64"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX[:, 0].copy()), {}, ValueError, "two-dimensional float64"),
        ((PAIR, (1.0, 1.0), NAMES), {}, TypeError,
         r"generate_features_for_pair_spreads\(\) takes exactly 4 positional arguments \(3 given\)"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX), {"window": MATRIX}, TypeError, "unexpected keyword argument 'window'"),
        ((PAIR + ("C",), (1.0, 1.0), NAMES, MATRIX), {}, ValueError, "exactly two elements"),
        ((PAIR, (1.0,), NAMES, MATRIX), {}, ValueError, "exactly two elements"),
        ((PAIR, (1.0, "2"), NAMES, MATRIX), {}, TypeError, "must be real number, not str"),
        (((PAIR[0], 7), (1.0, 1.0), NAMES, MATRIX), {}, TypeError, "Expected str, got int"),
        (((PAIR[0], "NOPE"), (1.0, 1.0), NAMES, MATRIX), {}, IndexError, "no column named 'NOPE_open'"),
        ((None, (1.0, 1.0), NAMES, MATRIX), {}, TypeError, "not iterable"),
        ((PAIR, (1.0, 1.0), None, MATRIX), {}, TypeError, "data_column_names_array is None"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX[:0]), {}, ValueError, "holds no rows"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX[:9]), {}, ValueError,
         "rolling_window_matrix_array holds 9 rows, but its indicators need 10 to 125001: the short period "
         r"\(a fifth of the rows\) must be at least 2 and the long period \(four fifths\) at most 100000"),
        ((PAIR, (1.0, 1.0), NAMES, np.ones((125002, MATRIX.shape[1]))), {}, ValueError,
         "rolling_window_matrix_array holds 125002 rows, but its indicators need 10 to 125001"),
        ((PAIR, (1.0, 1.0), np.append(NAMES, ["EXTRA_open"]), MATRIX), {}, ValueError,
         "data_column_names_array holds 31 names but rolling_window_matrix_array only 30 columns"),
        ((PAIR, (1.0, 1.0), NAMES, MATRIX[:, :-1]), {}, ValueError,
         "data_column_names_array holds 30 names but rolling_window_matrix_array only 29 columns"),
    ],
    ids=["pair-list", "pair-namedtuple", "ratios-list", "names-list", "float32", "one-dimensional", "missing",
         "unknown-keyword", "three-names", "one-ratio", "ratio-text", "name-not-text", "unknown-security",
         "pair-none", "names-none", "no-rows", "too-few-rows", "too-many-rows", "more-names", "fewer-columns"],
)
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        FeatureEngineer().generate_features_for_pair_spreads(*args, **kwargs)


def test_the_fewest_rows_the_indicators_take():
    names, matrix, securities = window(securities=4, rows=10)
    features = FeatureEngineer().generate_features_for_pair_spreads(tuple(securities[:2]), (1.0, -1.0), names,
                                                                    matrix)
    assert list(features) == FEATURE_NAMES


def test_keywords_as_the_factor_passes_them():
    features = FeatureEngineer().generate_features_for_pair_spreads(
        pair_of_security=PAIR, pair_hedge_ratios=(1.0, -1.0), data_column_names_array=NAMES,
        rolling_window_matrix_array=MATRIX,
    )
    assert list(features) == FEATURE_NAMES
