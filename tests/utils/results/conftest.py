import matplotlib

matplotlib.use("Agg")  # before the results module imports pyplot

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from tarnwick.utils.results import brummage  # noqa: E402

KEYWORDS = brummage._KEYWORDS


def build_run_values(times, securities_pnl, starting_equity=1000.0, commissions=None, slippage=None, seed=0):
    """The sixteen constructor values of one run, derived the way the accounting does."""
    rng = np.random.default_rng(seed)
    times = np.asarray(times, dtype="datetime64[ns]")
    securities_pnl = np.asarray(securities_pnl, dtype=np.float64)
    n, s = securities_pnl.shape
    commissions = np.zeros((n, s)) if commissions is None else np.asarray(commissions, dtype=np.float64)
    slippage = np.zeros((n, s)) if slippage is None else np.asarray(slippage, dtype=np.float64)
    positions = np.round(rng.normal(size=(n, s)) * 10)
    market_value = positions * 3.0
    after_costs = securities_pnl - commissions - slippage
    total = after_costs.sum(axis=1)
    equity = starting_equity + np.cumsum(total)
    returns = total[1:] / equity[:-1]
    cumprod = np.cumprod(1 + returns)
    return dict(
        starting_equity=starting_equity,
        securities_names_list=["SEC%02d" % i for i in range(s)],
        datetime_length=n,
        datetime_array=times,
        positions_matrix_array=positions,
        positions_market_value_matrix_array=market_value,
        change_in_positions_matrix_array=np.diff(positions, axis=0, prepend=0.0),
        change_in_positions_market_value_matrix_array=np.diff(market_value, axis=0, prepend=0.0),
        securities_pnl_matrix_array=securities_pnl,
        commissions_matrix_array=commissions,
        slippage_matrix_array=slippage,
        securities_pnl_after_transaction_costs_matrix_array=after_costs,
        total_pnl_after_transaction_costs_array=total,
        equity_value_array=equity,
        returns_after_transaction_costs_array=returns,
        cumprod_returns_after_transaction_costs_array=cumprod,
    )


@pytest.fixture
def run_values():
    return build_run_values


@pytest.fixture
def small_run():
    rng = np.random.default_rng(7)
    times = np.arange("2024-01-01T00", "2024-01-21T00", np.timedelta64(6, "h"), dtype="datetime64[ns]")
    return build_run_values(times, rng.normal(0.5, 4.0, size=(len(times), 3)),
                            commissions=np.abs(rng.normal(0, 0.1, size=(len(times), 3))),
                            slippage=np.abs(rng.normal(0, 0.1, size=(len(times), 3))))
