"""The synthetic series behind the features: column access, the pair's
spread and the eigen-portfolio basket of all other securities."""

import math

import numpy as np
import pytest

import oracles_features as oracle
from tarnwick.finML._window_synthesis import (
    WindowColumns,
    engineer_all_other_ohclv,
    engineer_spread_ohclv,
    other_securities,
    pca_weights,
)
from tarnwick.synthetic import make_ohlcv_frame

FIELDS = ("open", "high", "low", "close", "volume")


def frame_window(securities, rows, seed=5):
    frame = make_ohlcv_frame(securities, rows + 20, 1440, securities // 3, seed)
    names = np.asarray([str(c) for c in frame.columns], dtype=np.str_)
    return names, np.ascontiguousarray(frame.to_numpy()[-rows:])


def window_of(prices):
    """Names and matrix from {security: {field: values}}."""
    names = np.array(["%s_%s" % (security, field) for security in prices for field in FIELDS])
    matrix = np.column_stack([np.asarray(prices[security][field], dtype=np.float64)
                              for security in prices for field in FIELDS])
    return names, matrix


def bars(close, volume):
    close = np.asarray(close, dtype=np.float64)
    volume = np.broadcast_to(np.asarray(volume, dtype=np.float64), close.shape)
    return {"open": close * 0.99, "high": close * 1.02, "low": close * 0.97, "close": close, "volume": volume}


class TestColumnAccess:
    names = np.array(["AB_C_open", "AB_C_close", "X_close", "X_close_2", "AB_C_close", "AB_C_high", "AB_C_low",
                      "AB_C_volume"])
    matrix = np.arange(24, dtype=np.float64).reshape(3, 8) + 1.0

    def test_names_with_underscores_and_the_leftmost_of_repeated_names(self):
        columns = WindowColumns(self.names, self.matrix)
        np.testing.assert_array_equal(columns.specific("AB_C", "close"), self.matrix[:, 1])

    @pytest.mark.parametrize("security, field", [("X", "clos"), ("X_close", "2_"), ("AB", "C_open"), ("x", "close")])
    def test_only_the_exact_name_is_found(self, security, field):
        expected = "%s_%s" % (security, field)
        found = expected in self.names.tolist()
        if found:
            WindowColumns(self.names, self.matrix).specific(security, field)
        else:
            with pytest.raises(IndexError, match="no column named '%s'" % expected):
                WindowColumns(self.names, self.matrix).specific(security, field)

    def test_prices_are_logged_volume_never(self):
        columns = WindowColumns(self.names, self.matrix)
        logged = columns.all_ohclv("AB_C", log=True)
        np.testing.assert_array_equal(logged[0], np.log(self.matrix[:, 0]))
        np.testing.assert_array_equal(logged[4], self.matrix[:, 7])
        assert np.shares_memory(logged[4], self.matrix) and not np.shares_memory(logged[3], self.matrix)

    def test_unlogged_columns_are_views_of_the_window(self):
        matrix = self.matrix.copy()
        plain = WindowColumns(self.names, matrix).all_ohclv("AB_C")
        plain[2][0] = -5.0
        assert matrix[0, 6] == -5.0

    def test_zero_and_negative_prices_log_to_minus_inf_and_nan(self):
        matrix = self.matrix.copy()
        matrix[:2, 1] = [0.0, -1.0]
        with pytest.warns(RuntimeWarning):
            logged = WindowColumns(self.names, matrix).specific("AB_C", "close", log=True)
        assert logged[0] == -np.inf and np.isnan(logged[1])

    def test_a_names_array_wider_than_the_matrix(self):
        with pytest.raises(IndexError):
            WindowColumns(self.names, self.matrix[:, :4]).specific("AB_C", "volume")


class TestSpread:
    def test_hand_computed_two_bar_spread(self):
        ln2 = math.log(2.0)
        names, matrix = window_of({"A": bars([2.0, 4.0], [10.0, 20.0]), "B": bars([8.0, 1.0], [1.0, 3.0])})
        open_, high, low, close, volume = engineer_spread_ohclv(("A", "B"), (1.0, -0.5), WindowColumns(names, matrix))
        # ln 2 - 0.5 ln 8 and ln 4 - 0.5 ln 1
        np.testing.assert_allclose(close, [-0.5 * ln2, 2.0 * ln2], rtol=1e-15)
        np.testing.assert_allclose(high, close + 0.5 * math.log(1.02), rtol=1e-14)
        np.testing.assert_allclose(low, close + 0.5 * math.log(0.97), rtol=1e-14)
        # Traded value of both legs, unweighted, over the absolute log close.
        np.testing.assert_allclose(volume, [(20.0 + 8.0) / (0.5 * ln2), (80.0 + 3.0) / (2.0 * ln2)], rtol=1e-15)

    def test_equals_the_loop_formulation_and_swapping_the_legs_changes_nothing(self, rng):
        names, matrix = frame_window(6, 90)
        securities = [name[:-6] for name in names if name.endswith("_close")]
        columns = WindowColumns(names, matrix)
        for _ in range(10):
            first, second = rng.choice(len(securities), 2, replace=False)
            pair = (securities[first], securities[second])
            ratios = tuple(rng.normal(size=2))
            spread = engineer_spread_ohclv(pair, ratios, columns)
            for mine, expected in zip(spread, oracle.spread_ohclv(names, matrix, pair, ratios)):
                np.testing.assert_array_equal(mine, expected)
            swapped = engineer_spread_ohclv(pair[::-1], ratios[::-1], columns)
            for a, b in zip(spread, swapped):
                np.testing.assert_array_equal(a, b)

    def test_hedge_ratios_one_and_zero_give_leg_one_and_a_volume_of_both(self):
        names, matrix = frame_window(4, 30)
        columns = WindowColumns(names, matrix)
        spread = engineer_spread_ohclv(("SEC00", "SEC01"), (1.0, 0.0), columns)
        leg_1 = columns.all_ohclv("SEC00", log=True)
        for k in range(4):
            np.testing.assert_array_equal(spread[k], leg_1[k])
        traded = columns.specific("SEC00", "close") * columns.specific("SEC00", "volume") + columns.specific(
            "SEC01", "close") * columns.specific("SEC01", "volume")
        np.testing.assert_allclose(spread[4], traded / np.abs(leg_1[3]), rtol=1e-14)

    def test_one_bar_window(self):
        names, matrix = frame_window(4, 1)
        spread = engineer_spread_ohclv(("SEC00", "SEC01"), (1.0, -1.0), WindowColumns(names, matrix))
        assert [series.shape for series in spread] == [(1,)] * 5


class TestBasket:
    @pytest.mark.parametrize("securities, rows", [(4, 60), (7, 120), (12, 250), (60, 250)])
    def test_equals_the_loop_formulation_bit_for_bit(self, securities, rows):
        names, matrix = frame_window(securities, rows)
        pair = ("SEC01", "SEC00")
        others = other_securities(pair, names)
        basket = engineer_all_other_ohclv(others, WindowColumns(names, matrix))
        expected, _ = oracle.all_other_ohclv(names, matrix, others)
        for mine, theirs in zip(basket, expected):
            np.testing.assert_array_equal(mine, theirs)

    def test_zero_covariance_puts_the_basket_on_the_quieter_security(self):
        # Log closes c + 0.1 (1, -1, 1, -1) and d + 0.2 (1, 1, -1, -1): sample
        # covariance 0, variances a = 0.04 / 3 < b = 0.16 / 3.
        quiet = np.exp(1.0 + 0.1 * np.array([1, -1, 1, -1]))
        loud = np.exp(2.0 + 0.2 * np.array([1, 1, -1, -1]))
        legs = np.exp(np.array([0.3, 0.1, 0.2, 0.4]))
        names, matrix = window_of({"P": bars(legs, 1.0), "Q": bars(legs[::-1], 1.0),
                                   "QUIET": bars(quiet, 5.0), "LOUD": bars(loud, 7.0)})
        cov = np.cov(np.log(np.column_stack([quiet, loud])).T)
        np.testing.assert_allclose(np.abs(pca_weights(cov)), [1.0 / math.sqrt(0.04 / 3), 0.0], atol=1e-9)
        basket = engineer_all_other_ohclv(["QUIET", "LOUD"], WindowColumns(names, matrix))
        assert np.var(basket[3], ddof=1) == pytest.approx(1.0, rel=1e-12)

    def test_unit_variance_volume_identity_and_order_invariance(self, rng):
        names, matrix = frame_window(8, 150)
        others = other_securities(("SEC00", "SEC01"), names)
        columns = WindowColumns(names, matrix)
        basket = engineer_all_other_ohclv(others, columns)
        assert np.var(basket[3], ddof=1) == pytest.approx(1.0, rel=1e-9)
        traded = sum(columns.specific(s, "close") * columns.specific(s, "volume") for s in others)
        np.testing.assert_allclose(basket[4] * np.exp(basket[3]), traded, rtol=1e-12)
        shuffled = list(rng.permutation(others))
        reordered = engineer_all_other_ohclv(shuffled, columns)
        sign = np.sign(basket[3][0] * reordered[3][0])  # the eigen-solver picks the sign
        for a, b in zip(basket[:4], reordered[:4]):
            np.testing.assert_allclose(a, sign * b, rtol=1e-8)

    def test_weights_scale_the_smallest_eigenvector(self, rng):
        for n in (2, 3, 10):
            root = rng.normal(size=(n, n))
            cov = root @ root.T + n * np.eye(n)
            eigenvalues, eigenvectors = np.linalg.eigh(cov)
            weights = pca_weights(cov)
            np.testing.assert_allclose(np.abs(weights), np.abs(eigenvectors[:, 0]) / math.sqrt(eigenvalues[0]),
                                       rtol=1e-10)

    @pytest.mark.parametrize("bad", [np.nan, np.inf])
    def test_a_non_finite_covariance_gives_nan_weights(self, bad):
        cov = np.array([[1.0, 0.2, 0.0], [0.2, bad, 0.1], [0.0, 0.1, 2.0]])
        assert np.isnan(pca_weights(cov)).all()

    def test_a_singular_covariance_flows_through_without_error(self):
        close = np.exp(np.linspace(0.0, 1.0, 10))
        names, matrix = window_of({"P": bars(close, 1.0), "Q": bars(close, 1.0),
                                   "R": bars(close * 2.0, 1.0), "T": bars(close * 3.0, 1.0)})
        with np.errstate(all="ignore"):
            basket = engineer_all_other_ohclv(["R", "T"], WindowColumns(names, matrix))
        assert [series.shape for series in basket] == [(10,)] * 5

    @pytest.mark.parametrize("others", [[], ["SEC02"]])
    def test_fewer_than_two_other_securities_are_refused(self, others):
        names, matrix = frame_window(4, 30)
        with pytest.raises(ValueError, match="at least four securities.*holds %d other" % len(others)):
            engineer_all_other_ohclv(others, WindowColumns(names, matrix))


@pytest.mark.parametrize(
    "names, pair, expected",
    [
        (["A_open", "A_close", "B_close", "C_close", "C_volume", "D_close"], ("A", "C"), ["B", "D"]),
        (["X_close_adj", "Y_close", "Z_closed"], ("Y", "Q"), ["X", "Z"]),  # "_close" inside the name counts
        (["A_close", "B_close"], ("A", "B"), []),
    ],
)
def test_other_securities_follow_the_close_columns(names, pair, expected):
    assert other_securities(pair, np.array(names)) == expected
