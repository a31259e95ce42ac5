"""The run's train and test trade tables, built when first read.

Every run splits the whole trade store into the factor's
``_finml_train_trades_store_df`` and ``_finml_test_trades_store_df``. The store
keeps the trades of every run since the finML objects were handed in, so in a
serial fit the split grows with each trial (4,000 trades after 240 trials at
6 x 600 bars: the split was 1.3 ms of a 4.5 ms trial, bench_trial_overhead.py),
while no trial reads the tables.
A run therefore records a snapshot of the store and the end of its train
range, and the two fields build the tables from it on first read; they are
the tables the split made at the run's moment.
"""

from __future__ import annotations

from tarnwick.factors.technical._signal import TradeStore

SPLIT = "__get_train_test_split_for_finml_trades"


class _PendingSplit:
    """The split a run asked for, made once when either table is read. It
    keeps no reference to the factor (which holds it), so no cycle forms."""

    __slots__ = ("_end_of_train_datetime", "_store", "_tables")

    def __init__(self, end_of_train_datetime, store):
        self._end_of_train_datetime = end_of_train_datetime
        self._store = store
        self._tables = None

    def table(self, factor, position):
        if self._tables is None:
            self._tables = getattr(factor, SPLIT)(self._end_of_train_datetime, self._store)
            self._store = None  # the snapshot is no longer needed
        return self._tables[position]


class TradeTableField:
    """A factor field holding a trade table, None, or a run's pending split
    (position 0 the train table, 1 the test table). Stored in the instance
    dictionary under its own name, as a plain attribute would be."""

    def __init__(self, position):
        self._position = position
        self._name = None

    def __set_name__(self, owner, name):
        self._name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        try:
            value = instance.__dict__[self._name]
        except KeyError:
            raise AttributeError(
                "%r object has no attribute %r" % (type(instance).__name__, self._name)
            ) from None
        if isinstance(value, _PendingSplit):
            value = instance.__dict__[self._name] = value.table(instance, self._position)
        return value

    def __set__(self, instance, value):
        instance.__dict__[self._name] = value


def _defers_tables(factor) -> bool:
    return all(
        isinstance(getattr(type(factor), name, None), TradeTableField)
        for name in ("_finml_train_trades_store_df", "_finml_test_trades_store_df")
    )


def set_trade_tables(factor, end_of_train_datetime) -> None:
    """The run's split of the trade store at the last train bar into the
    factor's train and test trade tables: deferred to their first read when
    the factor's class holds the two fields as TradeTableField and the store
    is a TradeStore, made here otherwise."""
    store = factor._finml_trades_store_dict
    if not (store and isinstance(store, TradeStore) and _defers_tables(factor)):
        train_trades, test_trades = getattr(factor, SPLIT)(end_of_train_datetime, store)
    else:
        train_trades = test_trades = _PendingSplit(end_of_train_datetime, store.snapshot())
    factor._finml_train_trades_store_df = train_trades
    factor._finml_test_trades_store_df = test_trades
