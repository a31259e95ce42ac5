"""Reporting an error that a method swallows on purpose.

Some methods must always answer (an objective score goes back to the optimiser
whatever happens). Their errors are still reported, twice, the way the compiled
releases did: printed through ``sys.excepthook`` (also recorded as the last
exception) and passed to ``sys.unraisablehook`` with a context text.
"""

import sys

_hook_args_type = None


def _unraisable_hook_args_type():
    # CPython does not export the type of the hook's argument; the default hook
    # accepts only that type, so catch one instance of it once.
    global _hook_args_type
    if _hook_args_type is None:
        seen = []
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
    """Print ``error`` on standard error, then hand it to ``sys.unraisablehook``."""
    traceback = error.__traceback__
    sys.last_type, sys.last_value, sys.last_traceback = type(error), error, traceback
    sys.excepthook(type(error), error, traceback)
    args = _unraisable_hook_args_type()((type(error), error, traceback, None, context))
    sys.unraisablehook(args)
