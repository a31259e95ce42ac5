"""Synthetic OHLCV series of one rolling window: a pair's spread and the
eigen-portfolio basket of all other securities.

Prices are combined as natural logarithms. Nothing here guards the
arithmetic: zero or negative prices give infinities and NaN that flow into the
series, under the caller's floating-point error state.
"""

from __future__ import annotations

import numpy as np

from tarnwick._common.binder import as_float

OHCLV_FIELDS = ("open", "high", "low", "close", "volume")
_PRICE_FIELDS = OHCLV_FIELDS[:4]
_CLOSE_MARK = "_close"
MINIMUM_OTHER_SECURITIES = 2


class WindowColumns:
    """Column access to one window by security and field.

    The name-to-position table is built once per window; a name that occurs
    twice resolves to its first column.
    """

    __slots__ = ("names", "matrix", "_positions")

    def __init__(self, data_column_names_array, rolling_window_matrix_array):
        self.names = data_column_names_array
        self.matrix = rolling_window_matrix_array
        positions = {}
        for position, name in enumerate(data_column_names_array.tolist()):
            positions.setdefault(name, position)
        self._positions = positions

    def position(self, security, ohclv) -> int:
        name = "%s_%s" % (security, ohclv)
        try:
            return self._positions[name]
        except (KeyError, TypeError):
            raise IndexError("no column named %r in data_column_names_array" % name) from None

    def specific(self, security, ohclv, log=False):
        """One column over every row: a view of the matrix, or a new array of its logarithm."""
        column = self.matrix[:, self.position(security, ohclv)]
        return np.log(column) if log else column

    def all_ohclv(self, security, log=False):
        """(open, high, low, close, volume); ``log`` applies to the four prices only."""
        prices = tuple(self.specific(security, field, log) for field in _PRICE_FIELDS)
        return prices + (self.specific(security, "volume"),)

    def gathered(self, securities, ohclv, log=False):
        """One field of several securities, bars x securities, a new C-ordered array."""
        positions = [self.position(security, ohclv) for security in securities]
        # Fancy indexing hands back a Fortran-ordered array.
        gathered = np.ascontiguousarray(self.matrix[:, positions])
        return np.log(gathered) if log else gathered


def _security_name(value, role):
    if value is not None and not isinstance(value, str):
        raise TypeError("Expected str, got %.200s (%s)" % (type(value).__name__, role))
    return value


def _two(values, what):
    values = tuple(values)
    if len(values) != 2:
        raise ValueError("%s must hold exactly two elements, not %d" % (what, len(values)))
    return values


def engineer_spread_ohclv(pair_of_security, pair_hedge_ratios, columns: WindowColumns):
    """The spread's (open, high, low, close, volume) over the window.

    Prices: hedge-ratio-weighted sums of the legs' log prices, field by field.
    Volume: both legs' traded value (close x volume, unweighted) divided by the
    absolute spread close, itself a sum of logarithms.
    """
    security_1, security_2 = (
        _security_name(name, "pair_of_security") for name in _two(pair_of_security, "pair_of_security")
    )
    hedge_ratio_1, hedge_ratio_2 = (
        as_float("pair_hedge_ratios", ratio) for ratio in _two(pair_hedge_ratios, "pair_hedge_ratios")
    )
    leg_1 = columns.all_ohclv(security_1, log=True)
    leg_2 = columns.all_ohclv(security_2, log=True)
    prices = tuple(leg_1[k] * hedge_ratio_1 + leg_2[k] * hedge_ratio_2 for k in range(4))
    spread_close = prices[3]
    volume = (leg_1[4] * np.exp(leg_1[3]) + leg_2[4] * np.exp(leg_2[3])) / np.abs(spread_close)
    return prices + (volume,)


def other_securities(pair_of_security, data_column_names_array):
    """Every security but the pair's legs, once each, in the order of the
    "_close" columns: the text before the first "_close" of a name."""
    legs = tuple(pair_of_security)
    return [
        name.split(_CLOSE_MARK)[0]
        for name in data_column_names_array.tolist()
        if _CLOSE_MARK in name and name.split(_CLOSE_MARK)[0] not in legs
    ]


def pca_weights(cov_matrix):
    """Weights of the eigenvector of the smallest eigenvalue, scaled so the
    basket's log close has a sample variance of 1 over the window.

    A covariance with a NaN or infinite entry (a zero, negative or non-finite
    price in the window) gives NaN weights: LAPACK's result on such input is
    undefined.
    """
    num_of_securities = cov_matrix.shape[0]
    if not np.all(np.isfinite(cov_matrix)):
        return np.full(num_of_securities, np.nan)
    eigenvalues, eigenvectors = np.linalg.eigh(cov_matrix)
    indices = eigenvalues.argsort()[::-1]
    eigenvalues = eigenvalues[indices]
    eigenvectors = eigenvectors[:, indices]
    # All of the risk on the last, smallest-eigenvalue component.
    risk_dist = np.zeros(num_of_securities)
    risk_dist[num_of_securities - 1] = 1.0
    risk_target = 1.0
    risk_loadings = risk_target * (risk_dist / eigenvalues) ** 0.5
    return np.matmul(eigenvectors, risk_loadings.reshape(-1, 1)).flatten()


def check_basket_size(all_other_securities) -> None:
    """The basket needs two securities besides the pair's legs."""
    if len(all_other_securities) < MINIMUM_OTHER_SECURITIES:
        raise ValueError(
            "features need at least four securities: the pair and two others for the basket, "
            "but the window holds %d other securit%s"
            % (len(all_other_securities), "y" if len(all_other_securities) == 1 else "ies")
        )


def engineer_all_other_ohclv(all_other_securities, columns: WindowColumns):
    """The basket's (open, high, low, close, volume) over the window.

    Prices: weighted sums of the other securities' log prices. Volume: their
    traded value (close x volume, unweighted) divided by the basket's price,
    the exponential of its log close.
    """
    check_basket_size(all_other_securities)
    for security in all_other_securities:
        _security_name(security, "all_other_securities")
    log_open, log_high, log_low, log_close = (
        columns.gathered(all_other_securities, field, log=True) for field in _PRICE_FIELDS
    )
    volume = columns.gathered(all_other_securities, "volume")
    # Bars as rows, securities as columns: np.cov's result depends on the layout
    # in its last bits.
    cov_matrix = np.cov(log_close.T)
    weights = pca_weights(cov_matrix)
    basket_close = _sum_over_securities(log_close, weights)
    basket_volume = _sum_over_securities(volume * np.exp(log_close)) / np.exp(basket_close)
    return (
        _sum_over_securities(log_open, weights),
        _sum_over_securities(log_high, weights),
        _sum_over_securities(log_low, weights),
        basket_close,
        basket_volume,
    )


def _sum_over_securities(bars_by_securities, weights=None):
    """Per bar, the sum over securities of value x weight, added one security
    after the other in list order (a pairwise sum would differ in the last bits)."""
    securities_by_bars = np.ascontiguousarray(bars_by_securities.T)
    if weights is not None:
        securities_by_bars = securities_by_bars * weights.reshape(-1, 1)
    # Reducing the outer axis of a C-ordered array adds whole rows in order.
    return np.add.reduce(securities_by_bars, axis=0)
