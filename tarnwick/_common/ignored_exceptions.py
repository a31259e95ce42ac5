"""Steps that must return a plain number even when they fail.

Such a step reports its error on standard error, in the interpreter's own
"Exception ignored in" form, and the caller gets a neutral value instead.
"""

from __future__ import annotations

import sys
import traceback


def report_ignored_exception(where: str, details: str | None = None) -> None:
    """Write the exception being handled (or ``details``, for one raised where
    Python cannot see it, inside the engine) to stderr as ignored in ``where``."""
    sys.stderr.write("Exception ignored in: '%s'\n" % where)
    if details is None:
        traceback.print_exc(file=sys.stderr)
    else:
        sys.stderr.write(details + "\n")
