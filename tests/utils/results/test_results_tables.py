import logging

import empyrical
import numpy as np
import pandas as pd
import pytest

from tarnwick.connections._yfinance_session import DeadlineSession
from tarnwick.utils.results import brummage
from tarnwick.utils.results.brummage import FactorResults

KEYS = [
    "annual_returns", "annual_volatility", "annual_sharpe_ratio", "annnual_sortino_ratio", "annual_alpha",
    "annual_beta", "daily_returns_series", "daily_volatility", "daily_sharpe", "max_drawdown",
    "stability_of_timeseries", "tail_ratio", "value_at_risk", "ending_equity", "gross_pnl", "total_slippage",
    "total_commission", "net_pnl",
]


def benchmark_closes(start, end):
    """Closes on business days from start to end, end excluded (as yfinance)."""
    days = pd.bdate_range(start, pd.Timestamp(end) - pd.Timedelta("1D"))
    steps = np.sin(np.arange(len(days)) * 0.7) * 0.01 + 0.0005 * (np.arange(len(days)) % 3)
    return pd.Series(100.0 * np.cumprod(1 + steps), index=days, name="Close")


@pytest.fixture
def downloads(monkeypatch):
    """Replaces the benchmark download; records each (start, end) asked for."""
    calls = []

    def fake(start, end):
        calls.append((pd.Timestamp(start), pd.Timestamp(end)))
        return benchmark_closes(start, end)

    monkeypatch.setattr(brummage, "download_benchmark_close", fake)
    return calls


def integer_run(run_values, times, seed, starting_equity=5_000.0):
    rng = np.random.default_rng(seed)
    pnl = rng.integers(-40, 50, size=(len(times), 3)).astype(np.float64)
    commissions = rng.integers(0, 3, size=pnl.shape).astype(np.float64) / 4
    slippage = rng.integers(0, 3, size=pnl.shape).astype(np.float64) / 8
    return run_values(times, pnl, starting_equity=starting_equity, commissions=commissions, slippage=slippage)


def reference_results(values_list, daily_oracle):
    """The eighteen figures of one or more consecutive runs joined, computed independently."""
    times = np.concatenate([v["datetime_array"] for v in values_list])
    pnl = np.concatenate([v["total_pnl_after_transaction_costs_array"] for v in values_list])
    days, equity, returns, labels = daily_oracle(values_list[0]["starting_equity"], pnl, times)
    d = pd.Series(returns, index=pd.DatetimeIndex(labels.astype("datetime64[ns]")))
    closes = benchmark_closes(pd.Timestamp(days[0]), pd.Timestamp(days[-1]))
    bench = pd.Series(closes.values[1:] / closes.values[:-1] - 1, index=closes.index[1:])
    bench = bench.reindex(pd.date_range(bench.index[0], bench.index[-1], freq="D"), fill_value=0.0)
    common = d.index.intersection(bench.index)
    with np.errstate(divide="ignore", invalid="ignore"):
        alpha, beta = empyrical.alpha_beta(d[common], bench[common])
        std = np.std(d)
        figures = [
            empyrical.annual_return(d), empyrical.annual_volatility(d), empyrical.sharpe_ratio(d),
            empyrical.sortino_ratio(d), alpha, beta, np.mean(d), std,
            0.0 if std <= 1e-8 else np.mean(d) / std, empyrical.max_drawdown(d),
            empyrical.stability_of_timeseries(d), empyrical.tail_ratio(d), empyrical.value_at_risk(d),
        ]
    totals = [equity[-1]] + [
        sum(v[k].sum() for v in values_list)
        for k in ("securities_pnl_matrix_array", "slippage_matrix_array", "commissions_matrix_array",
                  "total_pnl_after_transaction_costs_array")
    ]
    return dict(zip(KEYS, [round(float(f), 5) for f in figures] + [int(t) for t in totals]))


def assert_column(column, expected):
    assert list(column.index) == KEYS
    for key in KEYS:
        assert column[key] == expected[key] or (np.isnan(column[key]) and np.isnan(expected[key])), key


TRAIN_TIMES = pd.date_range("2024-01-01 10:00", "2024-02-29 15:00", freq="5h").values
TEST_TIMES = pd.date_range("2024-03-04 10:00", "2024-03-29 15:00", freq="5h").values


def test_results_table_without_test_set(run_values, daily_oracle, downloads):
    values = integer_run(run_values, TRAIN_TIMES, seed=1)
    obj = FactorResults(**values)
    table = obj.get_full_results()
    assert table is obj.full_results_df
    assert list(table.columns) == ["train_results"]
    assert_column(table["train_results"], reference_results([values], daily_oracle))
    # One download, from the first to the last calendar day of the run.
    assert downloads == [(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-02-29"))]
    again = obj.get_full_results(None)
    assert again is not table and list(again.columns) == [None] and len(downloads) == 2
    pd.testing.assert_frame_equal(again.set_axis(["train_results"], axis=1), table)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3,), {}, TypeError, r"Argument 'name' has incorrect type \(expected str, got int\)"),
        (("a", "b"), {}, TypeError, r"get_full_results\(\) takes at most 1 positional argument \(2 given\)"),
        ((), {"title": "a"}, TypeError, r"unexpected keyword argument 'title'"),
    ],
)
def test_results_table_argument_errors(small_run, downloads, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        FactorResults(**small_run).get_full_results(*args, **kwargs)
    assert downloads == []


def test_registration_and_three_column_table(run_values, daily_oracle, downloads):
    train_values = integer_run(run_values, TRAIN_TIMES, seed=1)
    test_values = integer_run(run_values, TEST_TIMES, seed=2)
    train, test = FactorResults(**train_values), FactorResults(**test_values)
    train.expose_internal_variables()
    train.full_results_df = "kept"
    assert train.register_test_set_results(test_set_results=test) is None
    assert len(downloads) == 1  # the test run's own column
    assert train.full_results_df == "kept"
    assert train.test_full_results_df is test.full_results_df
    assert list(train.test_full_results_df.columns) == ["test_set_results"]
    for attribute in brummage._TABLE_ATTRIBUTES:
        assert getattr(train, "test_" + attribute) is getattr(test, attribute)

    table = train.get_full_results()
    assert len(downloads) == 3
    assert list(table.columns) == ["train_results", "test_set_results", "full_in_sample_results"]
    assert_column(table["train_results"], reference_results([train_values], daily_oracle))
    assert_column(table["test_set_results"], reference_results([test_values], daily_oracle))
    combined = reference_results([train_values, test_values], daily_oracle)
    assert_column(table["full_in_sample_results"], combined)
    # The combined history continues the train equity over the gap to the last test day.
    assert downloads[-1] == (pd.Timestamp("2024-01-01"), pd.Timestamp("2024-03-29"))
    assert combined["ending_equity"] == int(5000 + train_values["total_pnl_after_transaction_costs_array"].sum()
                                            + test_values["total_pnl_after_transaction_costs_array"].sum())


def test_split_inside_a_day_counts_that_day_once(run_values, downloads):
    times = pd.date_range("2024-01-01 01:00", periods=120, freq="4h").values  # 20 days
    values = integer_run(run_values, times, seed=5)
    cut = 62  # day 11, 09:00: the day holds train bars and test bars
    # Bar-wise slices (the return vectors are not read by the results table).
    split = lambda v, sl: {k: (v[k][sl] if k.endswith("_array") else v[k]) for k in v}  # noqa: E731
    train_values, test_values = split(values, slice(None, cut)), split(values, slice(cut, None))
    train_values["datetime_length"], test_values["datetime_length"] = cut, 120 - cut
    train = FactorResults(**train_values)
    train.register_test_set_results(FactorResults(**test_values))
    whole = FactorResults(**values).get_full_results()["train_results"]
    combined = train.get_full_results()["full_in_sample_results"]
    for key in ("annual_returns", "annual_volatility", "daily_sharpe", "max_drawdown", "ending_equity", "net_pnl"):
        assert combined[key] == whole[key], key
    assert combined["ending_equity"] == int(5000 + values["total_pnl_after_transaction_costs_array"].sum())


class OnlyExposes:
    def expose_internal_variables(self):
        pytest.fail("called before the argument was checked")


@pytest.mark.parametrize("args, message", [
    ((), "register_test_set_results() needs the FactorResults of the test set, got NoneType"),
    ((None,), "register_test_set_results() needs the FactorResults of the test set, got NoneType"),
    (("test",), "register_test_set_results() needs the FactorResults of the test set, got str"),
    ((OnlyExposes(),), "register_test_set_results() needs the FactorResults of the test set, got OnlyExposes"),
    ((1, 2), r"register_test_set_results() takes at most 1 positional argument (2 given)"),
], ids=["default", "none", "text", "no-get-full-results", "two-positional"])
def test_registration_failures_leave_nothing_behind(small_run, downloads, args, message):
    obj = FactorResults(**small_run)
    before = obj.test_full_results_df
    with pytest.raises(TypeError) as excinfo:
        obj.register_test_set_results(*args)
    assert str(excinfo.value) == message
    assert obj.test_full_results_df is before and obj.test_equity_value_series is None and downloads == []


def test_results_of_no_bars_are_refused_clearly(run_values, small_run, downloads):
    empty = FactorResults(**run_values(np.array([], dtype="datetime64[ns]"), np.zeros((0, 3))))
    for report in (empty.get_full_results, empty.plot_full_results):
        with pytest.raises(Exception) as excinfo:
            report()
        assert type(excinfo.value) is Exception and excinfo.value.args == (brummage.NO_BARS,)
    assert empty.full_results_df is None
    # A test set of no bars fails its registration the same way, storing nothing.
    train = FactorResults(**small_run)
    with pytest.raises(Exception, match="^These results hold no bars"):
        train.register_test_set_results(empty)
    assert train.test_full_results_df.empty and downloads == []


def test_second_registration_replaces_the_first(small_run, run_values, downloads):
    obj = FactorResults(**small_run)
    first = FactorResults(**integer_run(run_values, TEST_TIMES, seed=3))
    second = FactorResults(**integer_run(run_values, TEST_TIMES, seed=4))
    obj.register_test_set_results(first)
    obj.register_test_set_results(test_set_results=second)
    assert obj.test_full_results_df is second.full_results_df
    assert obj.test_slippage_matrix_df is second.slippage_matrix_df


@pytest.mark.parametrize(
    "last_pnl, ending_equity, net_pnl",
    [
        (-0.1, 99, 99),          # 99.9 truncates to 99
        (-112.7, -12, -12),      # -12.7 truncates toward zero, not rounding
        # A NaN P&L is skipped in the daily sums but makes the totals NaN:
        # the table shows NaN instead of failing.
        (np.nan, 100, np.nan),
    ],
)
def test_whole_number_entries(run_values, downloads, last_pnl, ending_equity, net_pnl):
    times = pd.date_range("2024-01-01", periods=3, freq="D").values
    pnl = np.array([[0.0], [100.0], [last_pnl]])
    column = FactorResults(**run_values(times, pnl, starting_equity=0.0)).get_full_results()["train_results"]
    assert column["ending_equity"] == ending_equity
    np.testing.assert_equal([column["net_pnl"], column["gross_pnl"]], [net_pnl, net_pnl])


def test_flat_run_and_missing_benchmark(run_values, monkeypatch):
    monkeypatch.setattr(brummage, "download_benchmark_close", lambda start, end: brummage._empty_close_series())
    times = pd.date_range("2024-01-01", periods=10, freq="D").values
    column = FactorResults(**run_values(times, np.zeros((10, 2)))).get_full_results()["train_results"]
    assert column["daily_returns_series"] == column["daily_volatility"] == column["daily_sharpe"] == 0.0
    assert np.isnan(column["annual_alpha"]) and np.isnan(column["annual_beta"])
    assert list(column.index) == KEYS


def test_expose_internal_variables(small_run):
    obj = FactorResults(**small_run)
    assert obj.expose_internal_variables() is None
    times = small_run["datetime_array"]
    n, names = len(times), small_run["securities_names_list"]
    for attribute in brummage._TABLE_ATTRIBUTES[:8]:
        table = getattr(obj, attribute)
        stem = attribute[: -len("_df")]
        assert table.shape == (n, 3) and list(table.columns) == names
        np.testing.assert_array_equal(table.index.values, times)
        np.testing.assert_array_equal(table.values, small_run[stem + "_array"])
    for attribute in brummage._TABLE_ATTRIBUTES[8:]:
        series = getattr(obj, attribute)
        assert series.name == attribute
        np.testing.assert_array_equal(series.values, small_run[attribute[: -len("_series")] + "_array"])
    np.testing.assert_array_equal(obj.equity_value_series.index.values, times)
    np.testing.assert_array_equal(obj.returns_after_transaction_costs_series.index.values, times[1:])
    np.testing.assert_array_equal(obj.cumprod_returns_after_transaction_costs_series.index.values, times[1:])
    first = obj.positions_matrix_df
    obj.expose_internal_variables()
    assert obj.positions_matrix_df is not first and obj.positions_matrix_df.equals(first)
    with pytest.raises(TypeError):
        obj.expose_internal_variables(1)


def test_expose_one_bar_and_wrong_return_length(run_values):
    one = FactorResults(**run_values(np.array(["2024-01-01"], dtype="datetime64[ns]"), np.ones((1, 2))))
    one.expose_internal_variables()
    assert one.returns_after_transaction_costs_series.empty and one.positions_matrix_df.shape == (1, 2)
    values = run_values(pd.date_range("2024-01-01", periods=4).values, np.ones((4, 2)))
    values["returns_after_transaction_costs_array"] = np.zeros(4)
    obj = FactorResults(**values)
    with pytest.raises(ValueError):
        obj.expose_internal_variables()
    assert obj.equity_value_series is not None and obj.returns_after_transaction_costs_series is None


class TestBenchmarkDownload:
    """The real download function fed with what yfinance returns."""

    @pytest.fixture
    def fake_yfinance(self, monkeypatch):
        calls = []

        def install(result):
            def download(*args, **kwargs):
                calls.append((args, kwargs))
                if isinstance(result, BaseException):
                    raise result
                return result

            monkeypatch.setattr(brummage.yf, "download", download)
            return calls

        return install

    DAYS = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-05"], name="Date")

    def test_multi_level_columns(self, fake_yfinance, caplog):
        columns = pd.MultiIndex.from_product([["Close", "High", "Volume"], ["VT"]], names=["Price", "Ticker"])
        frame = pd.DataFrame(np.arange(9.0).reshape(3, 3), index=self.DAYS, columns=columns)
        calls = fake_yfinance(frame)
        close = brummage.download_benchmark_close(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-06"))
        [(args, options)] = calls
        # The session bounds the whole download (its own tests: test_yfinance_session.py).
        assert isinstance(options.pop("session"), DeadlineSession)
        assert (args, options) == (("VT",), dict(start=pd.Timestamp("2024-01-01"), end=pd.Timestamp("2024-01-06"),
                                                 progress=False, auto_adjust=True))
        np.testing.assert_array_equal(close.values, [0.0, 3.0, 6.0])
        assert close.dtype == np.float64 and list(close.index) == list(self.DAYS)
        assert not caplog.records

    def test_flat_columns_with_zoned_times(self, fake_yfinance):
        index = pd.DatetimeIndex(["2024-01-03 00:00", "2024-01-02 00:00", "2024-01-04 00:00"]).tz_localize(
            "America/New_York")
        frame = pd.DataFrame({"Open": [1, 2, 3], "Close": [10, 20, np.nan]}, index=index)
        fake_yfinance(frame)
        close = brummage.download_benchmark_close("2024-01-01", "2024-01-05")
        # The exchange's own dates, sorted, without the missing close.
        assert list(close.index) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
        np.testing.assert_array_equal(close.values, [20.0, 10.0])

    @pytest.mark.parametrize(
        "result",
        [
            pd.DataFrame(columns=pd.MultiIndex.from_product([["Close", "Open"], ["VT"]])),  # failed download
            pd.DataFrame(),
            None,
            ConnectionError("no route to host"),
            pd.DataFrame({"Open": [1.0]}, index=pd.DatetimeIndex(["2024-01-02"])),  # no "Close"
        ],
        ids=["failed-multi-level", "empty", "none", "exception", "no-close"],
    )
    def test_failures_give_an_empty_series_and_a_warning(self, fake_yfinance, caplog, result):
        fake_yfinance(result)
        with caplog.at_level(logging.WARNING, logger=" "):
            close = brummage.download_benchmark_close(pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-10"))
        assert close.empty and close.dtype == np.float64 and isinstance(close.index, pd.DatetimeIndex)
        assert [r.levelno for r in caplog.records if r.name == " "] == [logging.WARNING]
        assert "VT" in caplog.records[0].getMessage()

    def test_results_carry_on_without_benchmark(self, fake_yfinance, small_run, caplog):
        fake_yfinance(ConnectionError("offline"))
        column = FactorResults(**small_run).get_full_results()["train_results"]
        assert np.isnan(column["annual_alpha"]) and np.isnan(column["annual_beta"])
        assert np.isfinite(column["annual_sharpe_ratio"])
