"""The thread count the engine calls get: the usable cores, capped by
TARNWICK_NUM_THREADS; a bad setting fails the call that reads it."""

import numpy as np
import pandas as pd
import pytest

from tarnwick._common import threads


@pytest.mark.parametrize("setting, expected", [("", 8), ("  ", 8), ("1", 1), (" 3 ", 3), ("8", 8), ("64", 8)])
def test_the_setting_caps_the_usable_cores(monkeypatch, setting, expected):
    monkeypatch.setattr(threads, "usable_cores", lambda: 8)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    assert threads.thread_count() == expected


def test_without_the_setting_every_usable_core(monkeypatch):
    monkeypatch.delenv("TARNWICK_NUM_THREADS", raising=False)
    assert threads.thread_count() == threads.usable_cores() >= 1


@pytest.mark.parametrize("setting", ["0", "-2", "two", "1.5", "3.0", "4 cores", "3_0", "\u0663"])
def test_a_setting_other_than_a_positive_integer_is_an_error(monkeypatch, setting):
    monkeypatch.setenv("TARNWICK_NUM_THREADS", setting)
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer, got %r" % setting):
        threads.thread_count()


def test_the_bootstrap_of_the_results_reads_the_setting(monkeypatch):
    from tarnwick.utils.results.brummage import _KEYWORDS, FactorResults

    results = FactorResults(**dict.fromkeys(_KEYWORDS) | {"starting_equity": 0.0, "datetime_length": 0})
    results._BOOTSTRAPPING_ROUNDS = 50
    step = getattr(results, "__get_bootstrapped_cumprod_daily_returns")
    returns = pd.Series(np.linspace(-0.02, 0.03, 700), index=pd.date_range("2024-01-02", periods=700))
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "1")
    one = step(700, returns, [5, 50, 95])
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "")
    every = step(700, returns, [5, 50, 95])
    for got, want in zip(every[0] + every[1], one[0] + one[1]):
        np.testing.assert_array_equal(got, want)
    monkeypatch.setenv("TARNWICK_NUM_THREADS", "none")
    with pytest.raises(ValueError, match="TARNWICK_NUM_THREADS must be a positive integer"):
        step(700, returns, [50])
