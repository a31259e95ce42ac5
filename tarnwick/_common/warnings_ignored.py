"""A library call's own warnings ignored around it, in any thread, the
process's warning filters given back as they were found.

Measured need: ``warnings.catch_warnings()`` saves the process-wide list of
filters as it is entered and puts that list back as it exits; two threads'
saves and puts interleave. Two threads fitting at one instant left the list
changed in 39 of 40 rounds, with ``('ignore', None, Warning)`` among what
stayed: a warning of the main thread raised afterwards was hidden in 31. Python 3.11 has no
thread-local filters, and no library keeps shared ones.

Here each filter (a category, narrowed by module and message) is shared:
the first thread that enters puts it first in the list, a later one moves it
first again (before any filter added meanwhile, as a fresh
``catch_warnings`` would), and the last one to leave takes it out by
identity. Nothing else of the list is touched, so a filter that anyone adds
or removes meanwhile stays as they left it.

The filter is the process's, so it meets every thread's warnings while a
call holds it: narrowed to the modules (and messages) that the library's own
warnings come from, it leaves those of the user's code, numpy's and pandas'
alone. Measured need: with ``("ignore", None, Warning)`` first while a fit's
ask ran, a UserWarning, a RuntimeWarning and a DeprecationWarning that the
main thread raised every millisecond beside a 100-trial fit were lost 124,
48 and 48 times of 834, under ``catch_warnings(record=True)`` and
``simplefilter("always")`` too; narrowed, none of 1,548.
"""

from __future__ import annotations

import re
import warnings

from tarnwick._common.fork_safe_locks import LeafLock, module_leaf_lock
from tarnwick._common.whole_changes import whole_change


class _SharedIgnore:
    """One filter and the calls inside it."""

    def __init__(self, category, message, module):
        # A tuple of its own: an equal filter of someone else is never taken for
        # it. Its patterns compiled as ``warnings.filterwarnings`` compiles them.
        self.entry = ("ignore", re.compile(message, re.I) if message else None, category,
                      re.compile(module) if module else None, 0)
        self.holders = 0
        # Every list it was put in: a ``catch_warnings`` of other code that
        # copied the list meanwhile puts the old one back as it exits.
        self.lists = []


_lock = LeafLock()
# Taken before a fork: a child sees the list and the holds whole, the lock free.
module_leaf_lock(__name__, "_lock")
_held: dict = {}


def _remove_by_identity(filters: list, entry: tuple) -> None:
    # Not list.remove, which takes the first equal filter: someone else's.
    for position, item in enumerate(filters):
        if item is entry:
            del filters[position]
            return


def _enter(key) -> None:
    with _lock:
        shared = _held.get(key)
        if shared is None:
            shared = _held[key] = _SharedIgnore(*key)
        shared.holders += 1
        filters = warnings.filters
        _remove_by_identity(filters, shared.entry)
        filters.insert(0, shared.entry)
        if not any(seen is filters for seen in shared.lists):
            shared.lists.append(filters)
        # As warnings.simplefilter does: each module's record of warnings
        # already shown is renewed against the new list.
        warnings._filters_mutated()


def _leave(key) -> None:
    with _lock:
        shared = _held[key]
        shared.holders -= 1
        if shared.holders:
            return
        del _held[key]
        for filters in (*shared.lists, warnings.filters):
            _remove_by_identity(filters, shared.entry)
        warnings._filters_mutated()


@whole_change
def warnings_ignored(category=Warning, message="", module=""):
    """Warnings of ``category`` ignored in every thread for the block, as
    ``catch_warnings()`` with ``filterwarnings("ignore", message, category,
    module)`` would in one thread: ``message`` and ``module`` are regular
    expressions that the start of a warning's message (in any case) and of
    the name of the module it is raised from must match, that module being
    the one of the frame its ``stacklevel`` names. Narrow them to the
    library call's own warnings: every thread's meet the filter. The list of
    filters is given back as found, in whatever order the threads leave.
    Entered and left whole under Ctrl-C."""
    key = (category, message, module)
    _enter(key)
    try:
        yield
    finally:
        _leave(key)
