"""Checking symbols read from web pages before anything else sees them."""

import logging
import re

from tarnwick._common.logs import PACKAGE_LOGGER_NAME, phase_banner

logger = logging.getLogger(PACKAGE_LOGGER_NAME)


def is_acceptable_ticker(ticker, pattern: "re.Pattern[str]", source: str) -> bool:
    """True when ``ticker`` matches ``pattern`` whole; otherwise the row is
    reported at WARNING and must be skipped. A page's text ends up in request
    addresses and column names, so it has to look like a symbol."""
    if isinstance(ticker, str) and pattern.fullmatch(ticker):
        return True
    report_unusable("TICKER %.60r" % (ticker,), source)
    return False


def report_unusable(shown: str, source: str) -> None:
    """The WARNING for a skipped row; ``shown`` says what was read."""
    logger.warning(phase_banner("SKIPPED UNUSABLE %s FROM %s" % (shown, source)))
