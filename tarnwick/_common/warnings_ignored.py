"""A category of warnings ignored around a library call, in any thread, the
process's warning filters given back as they were found.

Measured need: ``warnings.catch_warnings()`` saves the process-wide list of
filters as it is entered and puts that list back as it exits; two threads'
saves and puts interleave. Two threads fitting at one instant left the list
changed in 39 of 40 rounds, with ``('ignore', None, Warning)`` among what
stayed: a warning of the main thread raised afterwards was hidden in 31. Python 3.11 has no
thread-local filters, and no library keeps shared ones.

Here each category has one shared filter: the first thread that enters puts
it first in the list, a later one moves it first again (before any filter
added meanwhile, as a fresh ``catch_warnings`` would), and the last one to
leave takes it out by identity. Nothing else of the list is touched, so a
filter that anyone adds or removes meanwhile stays as they left it. Another
thread's warnings of the category are hidden only while some call holds it.
"""

from __future__ import annotations

import threading
import warnings

from tarnwick._common.whole_changes import whole_change


class _SharedIgnore:
    """One category's filter and the calls inside it."""

    def __init__(self, category):
        # A tuple of its own: an equal filter of someone else is never taken for it.
        self.entry = ("ignore", None, category, None, 0)
        self.holders = 0
        # Every list it was put in: a ``catch_warnings`` of other code that
        # copied the list meanwhile puts the old one back as it exits.
        self.lists = []


_lock = threading.Lock()
_held: dict = {}


def _remove_by_identity(filters: list, entry: tuple) -> None:
    # Not list.remove, which takes the first equal filter: someone else's.
    for position, item in enumerate(filters):
        if item is entry:
            del filters[position]
            return


def _enter(category) -> None:
    with _lock:
        shared = _held.get(category)
        if shared is None:
            shared = _held[category] = _SharedIgnore(category)
        shared.holders += 1
        filters = warnings.filters
        _remove_by_identity(filters, shared.entry)
        filters.insert(0, shared.entry)
        if not any(seen is filters for seen in shared.lists):
            shared.lists.append(filters)
        # As warnings.simplefilter does: each module's record of warnings
        # already shown is renewed against the new list.
        warnings._filters_mutated()


def _leave(category) -> None:
    with _lock:
        shared = _held[category]
        shared.holders -= 1
        if shared.holders:
            return
        del _held[category]
        for filters in (*shared.lists, warnings.filters):
            _remove_by_identity(filters, shared.entry)
        warnings._filters_mutated()


@whole_change
def warnings_ignored(category=Warning):
    """Warnings of ``category`` ignored in every thread for the block, as
    ``catch_warnings()`` with ``simplefilter("ignore", category)`` would in
    one thread; the list of filters is given back as found, in whatever
    order the threads leave. Entered and left whole under Ctrl-C."""
    _enter(category)
    try:
        yield
    finally:
        _leave(category)
