"""Bar-indexed arrays that grow by whole rows at an amortised cost.

Measured need: ``update()`` concatenated every bar-indexed array with each
new bar, a copy of the whole history: one bar cost 1.1 ms at 600 bars and
23 ms at 60,000 (50 securities). numpy has no growable array, so each array
is the leading rows of a larger buffer, and new rows are written into the
buffer's spare rows.

What a caller took before an append still shows the old bars: an append
writes only rows past every view handed out (a view is never longer than the
rows filled when it was made), and the factor's field is replaced by a new,
longer view rather than changed in place.
"""

from __future__ import annotations

import numpy as np

# Spare rows: half the history again, at least this many.
_MINIMUM_SPARE_ROWS = 64


class _Buffer:
    __slots__ = ("rows", "filled", "view")

    def __init__(self, rows, filled, view):
        self.rows = rows  # the whole buffer
        self.filled = filled  # rows written so far
        self.view = view  # the last view handed out: rows[:filled]


def appended_rows(buffers: dict, name: str, current: np.ndarray, new_rows: np.ndarray) -> np.ndarray:
    """``current`` followed by ``new_rows``, as a view of a buffer kept in
    ``buffers`` under ``name``; ``current`` and every earlier view unchanged.

    The buffer is written in place only when ``current`` is the view it last
    handed out (nobody replaced the field meanwhile) and has room; otherwise
    the rows are copied into a new, larger buffer.
    """
    n_old, n_new = len(current), len(new_rows)
    kept = buffers.get(name)
    if (
        kept is None
        or kept.view is not current
        or kept.filled != n_old
        or kept.rows.shape[0] - n_old < n_new
    ):
        capacity = n_old + n_new + max(_MINIMUM_SPARE_ROWS, (n_old + n_new) // 2)
        rows = np.empty((capacity,) + current.shape[1:], dtype=current.dtype)
        rows[:n_old] = current
        kept = buffers[name] = _Buffer(rows, n_old, None)
    kept.rows[n_old : n_old + n_new] = new_rows
    kept.filled = n_old + n_new
    kept.view = kept.rows[: kept.filled]
    return kept.view
