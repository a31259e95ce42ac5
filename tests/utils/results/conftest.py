import matplotlib

matplotlib.use("Agg")  # before the results module imports pyplot

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from sklearn.utils import resample  # noqa: E402

from tarnwick.utils.results import _benchmark, brummage  # noqa: E402

KEYWORDS = brummage._KEYWORDS


@pytest.fixture(autouse=True)
def _no_stored_benchmark():
    # The benchmark is fetched once per process and range: each test starts afresh.
    _benchmark.forget_fetches()
    yield
    _benchmark.forget_fetches()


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
    with np.errstate(divide="ignore", invalid="ignore"):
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


def _daily_oracle(starting_equity, pnl, times):
    """Calendar-daily equity and returns by integer day numbers, independent of pandas:
    (days, equity per day, returns, the days of the returns)."""
    days = np.asarray(times, dtype="datetime64[ns]").astype("datetime64[D]")
    all_days = np.arange(days.min(), days.max() + np.timedelta64(1, "D"))
    daily_pnl = np.zeros(len(all_days))
    np.add.at(daily_pnl, (days - all_days[0]).astype(np.int64), pnl)
    equity = starting_equity + np.cumsum(daily_pnl)
    returns, labels = [], []
    for i in range(1, len(all_days)):
        if daily_pnl[i] == 0 and equity[i - 1] == 0:
            continue  # 0/0: the day is dropped
        r = daily_pnl[i] / equity[i - 1] if equity[i - 1] != 0 else 0.0
        returns.append(r)
        labels.append(all_days[i])
    return all_days, equity, np.array(returns), np.array(labels, dtype="datetime64[D]")


@pytest.fixture
def daily_oracle():
    return _daily_oracle


def _resample_reference(returns, rounds, percentiles):
    """resample + cumprod per round, np.percentile, first np.isclose match;
    the nearest end value (lowest round on ties) when nothing is close."""
    samples = np.zeros((rounds, len(returns)))
    paths = np.zeros((rounds, len(returns)))
    ends = np.zeros(rounds)
    for k in range(rounds):
        sample = resample(returns, random_state=69 + k)
        path = np.cumprod(1 + sample)
        samples[k], paths[k], ends[k] = sample, path, path[len(returns) - 1]
    chosen = []
    for p in percentiles:
        target = np.percentile(ends, p)
        close = np.isclose(ends, target, rtol=0.001, atol=0.001)
        if close.any():
            chosen.append(int(np.argmax(close)))
        elif np.isnan(target):
            chosen.append(-1)
        else:
            chosen.append(int(np.argmin(np.abs(ends - target))))
    picked = [k for k in chosen if k >= 0]
    return np.array(chosen), samples[picked], paths[picked], ends


@pytest.fixture
def resample_reference():
    """The bootstrap as scikit-learn / numpy formulate it: (rounds chosen, samples, paths, end values)."""
    return _resample_reference
