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
    logger.warning(phase_banner("SKIPPED UNUSABLE TICKER %.60r FROM %s" % (ticker, source)))
    return False
