"""Whole-number settings read from the environment (a thread cap, a grace
period): one reading, so that every such setting refuses the same forms."""

from __future__ import annotations

import os

# A value longer than this is shown cut, with its length: a message that
# repeats thousands of characters buries what it says.
SHOWN_CHARACTERS = 40


def shown_value(text: str) -> str:
    """``text`` as repr() writes it, cut after SHOWN_CHARACTERS characters."""
    if len(text) <= SHOWN_CHARACTERS:
        return repr(text)
    return "%r... (%d characters)" % (text[:SHOWN_CHARACTERS], len(text))


def whole_number_setting(variable: str, minimum: int, maximum: int, meaning: str) -> int | None:
    """The variable's value, from ``minimum`` to ``maximum``; None when it is
    unset or blank. Any other value raises a ValueError that names the
    variable and the value: "<variable> must be <meaning>, got <value>", and,
    past the largest, which one is. A long value is shown cut."""
    text = os.environ.get(variable, "").strip()
    if not text:
        return None
    refusal = "%s must be %s, got %s" % (variable, meaning, shown_value(text))
    # ASCII digits only: int() would also take "3_0", "+3" or other scripts'
    # digits, forms no one means, and str.isdigit() takes "²", which int()
    # refuses.
    if not (text.isascii() and text.isdigit()):
        raise ValueError(refusal)
    # Compared as text first: int() of thousands of digits is refused, and a
    # value far past the largest would overflow the C calls that take it.
    if len(text.lstrip("0")) > len(str(maximum)) or int(text) > maximum:
        raise ValueError(refusal + " (the largest accepted is %d)" % maximum)
    if int(text) < minimum:
        raise ValueError(refusal)
    return int(text)
