"""Reporting an error that a step swallows on purpose.

Some steps must always answer: a plain number even when they fail (the
trading day's length, a barrier multiplier inside the engine), or an objective
score that goes back to the optimiser whatever happens. Their errors are still
reported on standard error, each in the form its callers have always shown.
"""

from __future__ import annotations

import sys
import traceback

from tarnwick._common.ctrl_c_held import ctrl_c_held

_hook_args_type = None


def report_ignored_exception(where: str, details: str | None = None) -> None:
    """Write the exception being handled (or ``details``, for one raised where
    Python cannot see it, inside the engine) to stderr, in the interpreter's
    own "Exception ignored in" form."""
    sys.stderr.write("Exception ignored in: '%s'\n" % where)
    if details is None:
        traceback.print_exc(file=sys.stderr)
    else:
        sys.stderr.write(details + "\n")


def _unraisable_hook_args_type():
    # CPython does not export the type of the hook's argument; the default hook
    # accepts only that type, so catch one instance of it once.
    global _hook_args_type
    if _hook_args_type is None:
        seen = []
        # Held whole: a press at the try left the process's hook swapped for
        # good, every later unraisable error swallowed into this list.
        with ctrl_c_held():
            previous = sys.unraisablehook
            sys.unraisablehook = seen.append
            try:

                class _Probe:
                    def __del__(self):
                        raise RuntimeError("probe")

                _Probe()
            finally:
                sys.unraisablehook = previous
        _hook_args_type = type(seen[0])
    return _hook_args_type


def report_swallowed_error(error: BaseException, context: str) -> None:
    """Report ``error`` twice, as the compiled releases did: printed through
    ``sys.excepthook`` (also recorded as the last exception), then handed to
    ``sys.unraisablehook`` with ``context``."""
    traceback_ = error.__traceback__
    sys.last_type, sys.last_value, sys.last_traceback = type(error), error, traceback_
    sys.excepthook(type(error), error, traceback_)
    args = _unraisable_hook_args_type()((type(error), error, traceback_, None, context))
    sys.unraisablehook(args)
