"""The 126 indicator features of a candidate entry: their names, their order
and the TA-Lib call behind each.

Both synthetic instruments of an entry (the pair's spread and the basket of
all other securities) go through the same 29 indicators; the classifier's
stored pipeline addresses its columns by position, so the order below is part
of the trained models.
"""

from __future__ import annotations

SPREAD_SIDE = "spread"
ALL_OTHERS_SIDE = "all_others"
_SIDES = (SPREAD_SIDE, ALL_OTHERS_SIDE)

# Period tags and the keyword arguments they stand for; "short", "medium" and
# "long" are replaced by the window's periods at call time.
_NO_TAG = ("", {})
_SHORT = ("_short", {"timeperiod": "short"})
_MEDIUM = ("_medium", {"timeperiod": "medium"})
_LONG = ("_long", {"timeperiod": "long"})
_THREE_PERIODS = (_SHORT, _MEDIUM, _LONG)
# TA-Lib's APO and PPO have no "shortperiod": the abstract interface ignores
# it, so these features use the library's default slow period. Trained models
# depend on the values as they are.
_FAST_OVER_DEFAULT_SLOW = (
    ("_medium_short", {"fastperiod": "medium", "shortperiod": "short"}),
    ("_long_short", {"fastperiod": "long", "shortperiod": "short"}),
)

# (TA-Lib function, variants in key order), in feature order.
INDICATOR_BLOCKS = (
    ("BOP", (_NO_TAG,)),
    ("ADX", (_SHORT, _MEDIUM)),
    ("ADXR", (_SHORT,)),
    ("AROONOSC", _THREE_PERIODS),
    ("CCI", _THREE_PERIODS),
    ("CMO", _THREE_PERIODS),
    ("DX", _THREE_PERIODS),
    ("MFI", _THREE_PERIODS),
    ("MINUS_DI", _THREE_PERIODS),
    ("MOM", _THREE_PERIODS),
    ("PLUS_DI", _THREE_PERIODS),
    ("PLUS_DM", _THREE_PERIODS),
    ("ROC", _THREE_PERIODS),
    ("ROCP", _THREE_PERIODS),
    ("ROCR", _THREE_PERIODS),
    ("RSI", _THREE_PERIODS),
    ("TRIX", (_SHORT,)),
    ("WILLR", (_SHORT, _MEDIUM)),
    ("APO", _FAST_OVER_DEFAULT_SLOW),
    ("PPO", _FAST_OVER_DEFAULT_SLOW),
    ("ULTOSC", (("", {"timeperiod1": "short", "timeperiod2": "medium", "timeperiod3": "long"}),)),
    ("AD", (_NO_TAG,)),
    ("ADOSC", (_NO_TAG,)),
    ("OBV", (_NO_TAG,)),
    ("TRANGE", (_NO_TAG,)),
    ("ATR", _THREE_PERIODS),
    ("NATR", _THREE_PERIODS),
    ("HT_DCPERIOD", (_NO_TAG,)),
    ("HT_DCPHASE", (_NO_TAG,)),
)


def _feature_calls():
    calls = []
    for function_name, variants in INDICATOR_BLOCKS:
        for side in _SIDES:
            for tag, keywords in variants:
                key = "float64_%s_%s%s" % (function_name.lower(), side, tag)
                calls.append((key, function_name, side, tuple(keywords.items())))
    return tuple(calls)


# (feature name, TA-Lib function name, side, ((keyword, period name), ...)).
FEATURE_CALLS = _feature_calls()
FEATURE_NAMES = tuple(key for key, _, _, _ in FEATURE_CALLS)


def window_periods(size_of_array: int) -> dict:
    """The short, medium and long periods of a window of ``size_of_array`` bars,
    as Python ints (TA-Lib's wrapper refuses numpy integers)."""
    return {
        "short": int(size_of_array * 0.2),
        "medium": int(size_of_array * 0.5),
        "long": int(size_of_array * 0.8),
    }


# TA-Lib's bounds of an indicator's period: ADX, the first call with one,
# takes 2 to 100000, and so do most of the others.
SMALLEST_LIBRARY_PERIOD = 2
LARGEST_LIBRARY_PERIOD = 100_000


def _window_rows_bounds() -> tuple:
    """The fewest and the most rows whose short period and long period lie
    within the library's bounds (the periods are truncated products)."""
    fewest = 1
    while window_periods(fewest)["short"] < SMALLEST_LIBRARY_PERIOD:
        fewest += 1
    most = int(LARGEST_LIBRARY_PERIOD / 0.8) + 2
    while window_periods(most)["long"] > LARGEST_LIBRARY_PERIOD:
        most -= 1
    return fewest, most


FEWEST_WINDOW_ROWS, MOST_WINDOW_ROWS = _window_rows_bounds()
