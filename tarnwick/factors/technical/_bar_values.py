"""The open, high, low and volume values a bar may not hold: update()
refuses a new bar that holds one, a pickled factor's added bars are refused
for one, and the constructor, which keeps them, warns of them.

Refused: a price of 0 or below, as a close of 0 or below is refused; a
negative volume; anything infinite. A missing value (NaN) passes: update()
keeps it as NaN. Closes have their own check (a missing close is refused too).
"""

import numpy as np
# Imported with the package: numpy loads it on first use, which inside
# update() a Ctrl-C could cut in two.
from numpy import strings as np_strings


def refused_values(rows, column_names):
    """How many rows hold an open, high, low or volume value that a bar may
    not hold, and (row, column) of the first, in row order; (0, None) when
    none does. Columns are told apart by their labels' suffixes."""
    # Most bars hold none: two passes over the values tell, labels unread.
    if not rows.size or not (np.fmin.reduce(rows, axis=None) <= 0.0 or np.fmax.reduce(rows, axis=None) == np.inf):
        return 0, None
    names = np.asarray(column_names, dtype=np.str_)
    # A column holds such a value exactly when its lowest or highest value
    # (NaN skipped) is one: the whole matrix is read once, by rows, and only
    # such columns again.
    extremes = np.vstack((np.fmin.reduce(rows, axis=0), np.fmax.reduce(rows, axis=0)))
    suspect = np.flatnonzero(_refused(extremes, names).any(axis=0))
    if not len(suspect):
        return 0, None
    refused = _refused(rows[:, suspect], names[suspect])
    refused_rows = np.flatnonzero(refused.any(axis=1))
    row = int(refused_rows[0])
    return len(refused_rows), (row, int(suspect[np.argmax(refused[row])]))


def _refused(values, names):
    volume = np_strings.endswith(names, "_volume")
    checked = ~np_strings.endswith(names, "_close")
    return checked & (np.isinf(values) | np.where(volume, values < 0.0, values <= 0.0))
