"""A script that asks the engine for work while the interpreter ends, run as
its own process: ``python engine_work_while_interpreter_ends.py WORK WAY``.

WORK is the engine work (``WORKS``): the engine's uniqueness call itself,
the same through ``SampleWeights``, or a walk that calls a Python entry hook
at each entry (the engine takes the GIL back for each call). The script does
it once and writes what it got; WAY (``WAYS``) then leaves it to be done
again by the thread that finalizes the interpreter: in the ``finally`` of a
suspended generator held by a global, in the ``__del__`` of an object held by
a global, or in the ``__del__`` of an object in a reference cycle that only
the collection at exit collects. Each doing writes one line: ``BEFORE_EXIT``
or ``AT_EXIT``, whether the interpreter was finalizing, and the result.

What runs at exit uses only what it was handed: the main module's globals are
gone by then, and so is importing."""

import functools
import gc
import os
import sys

import numpy as np

BEFORE_EXIT = "before exit"
AT_EXIT = "at exit"
# The worked example of the sample weights: spans t0-t1, t1-t2 and t5 alone.
BAR_TIMES = np.arange(6, dtype=np.int64)
STARTS = np.array([0, 1, 5], dtype=np.int64)
ENDS = np.array([1, 2, 5], dtype=np.int64)


def uniqueness():
    from tarnwick import _engine

    average_uniqueness, bars, starts, ends = _engine.average_uniqueness, BAR_TIMES, STARTS, ENDS

    def work():
        values, first_empty = average_uniqueness(bars, starts, ends)
        return values.tolist(), first_empty

    return work


def sample_weights():
    import pandas as pd

    from tarnwick.finML.calverett import SampleWeights

    bars = pd.date_range("2021-03-01", periods=6, freq="D").to_numpy()
    starts, ends = bars[STARTS], bars[ENDS]
    weights = SampleWeights()
    return lambda: weights.get_sample_uniqueness_weights(bars, starts, ends).tolist()


def walk_with_an_entry_hook():
    """A walk of a small panel whose every entry asks a Python hook, which
    takes each; what came out of it and how often the hook was asked."""
    from oracles_signal import trading_params
    from signal_host import host_and_frame
    from tarnwick import _engine
    from tarnwick.factors.technical import _signal

    host, _ = host_and_frame()
    params = trading_params()
    walk_params = _signal._engine_params(params)
    window = params["size_of_rolling_windows"]
    close, log_close = _signal._price_panels(host._data_matrix, _signal._close_columns(host))
    times = host._data_datetime_array.view(np.int64)
    securities = host._number_of_securities
    intervals = (host._NEW_SPREAD_UPDATE_INTERVAL, host._JOHANSEN_RESAMPLING_INTERVAL,
                 host._MAX_ZSCORE_ROLLING_WINDOW, host._TRIPLE_BARRIER_UPDATE_INTERVAL)
    pairs_walk, trade_log, zeros = _engine.PairsWalk, _engine.TradeLog, np.zeros

    def work():
        asks = []

        def on_entry(first, second, bar, window_start, window_rows, hedge_ratio_1, hedge_ratio_2):
            asks.append(bar)
            return len(asks), True

        state, log = pairs_walk(securities, list(range(securities)), *intervals), trade_log()
        positions = zeros((close.shape[1], securities))
        state.walk(walk_params, close, log_close, times, window, positions, log, on_entry)
        return asks, positions.sum(axis=0).tolist(), log.columns()["features_id"].tolist()

    return work


def writer(fd):
    """report(label, result): one line on ``fd``, written without print, sys
    or a global of this module."""
    write, finalizing = os.write, sys.is_finalizing

    def report(label, result):
        write(fd, ("%s: finalizing %s: %r\n" % (label, finalizing(), result)).encode())

    return report


class _WorksWhenDeleted:
    def __init__(self, work, report_at_exit):
        self.work, self.report_at_exit = work, report_at_exit

    def __del__(self):
        self.report_at_exit(self.work())


def generator_finally(work, report_at_exit):
    def held_open():
        try:
            yield
        finally:
            report_at_exit(work())

    generator = held_open()
    next(generator)
    return generator


def global_del(work, report_at_exit):
    return _WorksWhenDeleted(work, report_at_exit)


def cycle_del(work, report_at_exit):
    # Nothing collects the cycle before the interpreter's own collection at exit.
    gc.disable()
    in_a_cycle = _WorksWhenDeleted(work, report_at_exit)
    in_a_cycle.itself = in_a_cycle
    return None


WORKS = {"uniqueness": uniqueness, "sample-weights": sample_weights,
         "walk-with-an-entry-hook": walk_with_an_entry_hook}
WAYS = {"generator-finally": generator_finally, "global-del": global_del, "cycle-del": cycle_del}


def main(work_name, way):
    global held
    work, report = WORKS[work_name](), writer(sys.stdout.fileno())
    report(BEFORE_EXIT, work())
    held = WAYS[way](work, functools.partial(report, AT_EXIT))


if __name__ == "__main__":
    main(*sys.argv[1:])
