"""The line that follows a download's failure line and says what went wrong."""


class NoRows(Exception):
    """A download that returned, but without a row to use."""


def failure_cause(error: BaseException) -> str:
    if isinstance(error, NoRows):
        return "Cause: no rows (%s)" % error
    return "Cause: %s: %s" % (type(error).__name__, error)
