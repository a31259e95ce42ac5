"""One factor used from several threads: a live loop beside a refit.

Two things keep it whole:

- the calls that read or replace the factor's bars and live state (update,
  predict, the best-parameter backtest, the copies) take the factor's lock,
  so each sees one set of bars and one per-pair state, never another
  thread's half-done change;
- a fit's trials do not run on the factor: each fit runs them on a private
  copy taken as it starts (the bars it held then, positions, per-pair state
  and trade store of its own). The engine's walk writes its state and
  positions in place; two walks on one state crashed the process, and a
  trial that saw update() add a bar mid-way left the positions one row short.

The lock is held only for what a call changes or reads of the factor, never
for a whole fit: a live loop answers while a fit runs beside it. A fork
waits a moment for the calls in flight (``fork_safe_locks``): a forked
child gets the factor whole and its lock free, or, where a call outlasted
that moment or ran user code, refuses the factor with a word.
"""

from __future__ import annotations

import threading

import numpy as np

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import before_factor_call, factor_rlock
from tarnwick.factors.technical import _signal

_LOCK = "_calls_lock"


def factor_lock(factor) -> threading.RLock:
    """The factor's lock, for a call to hold (``with factor_lock(factor):``),
    made on first use (a factor unpickled or built by a subclass that skipped
    the constructor has none yet). A new call waits here while a fork waits
    for the calls in flight; in a forked child that inherited the factor
    mid-call it raises ``InheritedMidCall``."""
    lock = factor.__dict__.get(_LOCK)
    if lock is None:
        # setdefault is one step under the GIL: two threads get one lock.
        lock = factor.__dict__.setdefault(_LOCK, factor_rlock())
    before_factor_call(lock)
    return lock


def copy_for_runs(factor):
    """A private copy of ``factor`` for one fit's runs: its class, settings,
    bars and best parameters as they are now; positions and per-pair state of
    its own, and features off (trials compute none).

    The bar arrays are shared, not copied: update() replaces them and never
    writes rows that a copy holds. The trade store is shared too: every run's
    closed trades are kept in it (a walk hands them over in one step, see
    ``_signal``); ``publish_run`` brings the count and the trade tables back."""
    with factor_lock(factor):
        adopt_trade_store(factor)
        runs = object.__new__(type(factor))
        runs.__dict__.update(factor.__dict__)
    del runs.__dict__[_LOCK]  # a lock of its own, made when first asked for
    runs.__dict__.pop("_bar_buffers", None)  # the factor's spare rows stay its own
    positions = getattr(factor, "_raw_positions_matrix_array", None)
    if isinstance(positions, np.ndarray):
        runs._raw_positions_matrix_array = np.zeros_like(positions)
    runs._pairs_walk_state = None
    runs._pairs_of_securities_list = None
    runs._live_pairs_walk_state = None
    runs._fit_finML = False
    return runs


def adopt_trade_store(factor) -> None:
    """The engine's walk turns the empty dictionary a factor starts with into
    a trade store on first use; done here, the copy and the factor share it.
    For the factor's class and its subclasses (a subclass's walk may call
    the engine's), not for another class fitted through these functions."""
    from tarnwick.factors.technical import _construction

    if type(factor).__new__ is _construction.new_factor:
        _signal._trade_store(factor)
_RUN_RECORD = ("_finml_trades_count", "_finml_train_trades_store_df", "_finml_test_trades_store_df")


def start_run(factor, runs) -> None:
    """A run on the copy numbers its trades after those the factor holds."""
    with factor_lock(factor):
        runs._finml_trades_count = factor._finml_trades_count


def publish_run(factor, runs) -> None:
    """What every run records on the factor, a trial's on a copy included: the
    next trade number and the run's trade tables."""
    # Whole: a Ctrl-C between them left a count that the tables do not match.
    with factor_lock(factor), ctrl_c_held():
        store = factor._finml_trades_store_dict
        if runs._finml_trades_store_dict is store:
            for name in _RUN_RECORD:
                if name in runs.__dict__:
                    factor.__dict__[name] = runs.__dict__[name]
            # Another thread's run may have stored trades since this one's walk ended.
            factor._finml_trades_count = max(runs._finml_trades_count, len(store))
