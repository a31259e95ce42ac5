"""The package's shared logger, configured when a module is imported."""

import logging

from tarnwick._common.whole_changes import whole_change

PACKAGE_LOGGER_NAME = " "
PHASE_RULE = "-" * 29


def configure_package_logging() -> logging.Logger:
    """Root handler with the defaults, the shared " " logger at INFO.

    A level already set is kept: modules are imported when a step first needs
    them, and a user who quieted the logger must not see it reset mid-session."""
    logging.basicConfig()
    logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.INFO)
    logging.getLogger("blib2to3.pgen2.driver").setLevel(logging.WARNING)
    return logger


def phase_banner(text: str) -> str:
    return "%s%s%s" % (PHASE_RULE, text, PHASE_RULE)


@whole_change
def package_log_silenced():
    """Nothing logged on the shared logger inside: a worker process rebuilding
    an object repeats the warnings its construction gave the user already.
    Whole (``whole_change``): a press at the ``try`` left the logger disabled."""
    logger = logging.getLogger(PACKAGE_LOGGER_NAME)
    disabled = logger.disabled
    logger.disabled = True
    try:
        yield
    finally:
        logger.disabled = disabled
