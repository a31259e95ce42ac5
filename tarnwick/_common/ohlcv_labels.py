"""The column labels of an OHLCV frame, ``<name>_open`` ... ``<name>_volume``,
and the details that refusals of other labels give."""

OHLCV_SUFFIXES = ("_open", "_high", "_low", "_close", "_volume")
EXPECTED_FORM = (
    "Label each security's five columns <name>_open, <name>_high, <name>_low, <name>_close and "
    "<name>_volume (field in lower case after '_') and leave other columns out."
)
_NAMED_AT_MOST = 8


def named(items):
    """At most a few items, quoted, then how many more."""
    items = list(items)
    shown = ", ".join(repr(item) for item in items[:_NAMED_AT_MOST])
    more = len(items) - _NAMED_AT_MOST
    return shown + (" and %d more" % more if more > 0 else "")


def labels_of_no_field(columns):
    """Labels that end in none of the five fields (``NVDA_Close``, ``Adj Close``, ``NVDA.close``)."""
    return [label for label in columns if not (isinstance(label, str) and label.endswith(OHLCV_SUFFIXES))]


def column_count_detail(columns, securities_names_list, names_inferred):
    """What a frame whose column count is not five per security holds: the
    counts, the securities, the labels that are not theirs and those missing."""
    source = "inferred from the '_close' and '_volume' labels" if names_inferred else "in securities_names_list"
    details = ["%d columns for %d securities %s (%s)" % (
        len(columns), len(securities_names_list), source, named(securities_names_list) or "none")]
    # A name that is not text is refused by name later; here it has no labels.
    expected = [name + suffix for name in securities_names_list if isinstance(name, str) for suffix in OHLCV_SUFFIXES]
    present, wanted = set(columns), set(expected)
    outside = [label for label in columns if label not in wanted]
    missing = [label for label in expected if label not in present]
    if outside:
        details.append("labels that are not a column of those securities: %s" % named(outside))
    if missing:
        details.append("labels of those securities that no column has: %s" % named(missing))
    return ": %s. %s" % ("; ".join(details), EXPECTED_FORM)
