"""Fetching the public web pages that list coins and index constituents."""

import requests

import tarnwick
from tarnwick.connections._bounded_http import BoundedSession

# No single read is worth waiting on longer than this; the whole page is also
# bounded in time and size by the session.
REQUEST_TIMEOUT_SECONDS = 30.0
# Some sites refuse the library's default agent; say who is asking.
USER_AGENT = "tarnwick/%s (market-data research library; python-requests/%s)" % (
    tarnwick.__version__,
    requests.__version__,
)


def fetch_page_text(url: str) -> str:
    """The body of the page at ``url``; an error status raises instead of being
    parsed as a page, a page past the session's deadline or size cap raises."""
    with BoundedSession() as session:
        response = session.get(url, headers={"User-Agent": USER_AGENT}, timeout=REQUEST_TIMEOUT_SECONDS)
    response.raise_for_status()
    return response.text
