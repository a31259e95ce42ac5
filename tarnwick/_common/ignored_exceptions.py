"""Steps that must return a plain number even when they fail.

Such a step reports its error on standard error, in the interpreter's own
"Exception ignored in" form, and the caller gets a neutral value instead.
"""

import sys
import traceback


def report_ignored_exception(where: str) -> None:
    """Write the exception being handled to stderr as ignored in ``where``."""
    sys.stderr.write("Exception ignored in: '%s'\n" % where)
    traceback.print_exc(file=sys.stderr)
