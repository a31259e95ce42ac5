"""Fetching the public web pages that list coins and index constituents."""

import requests

import tarnwick

# No page is worth waiting on longer than this; a stalled server must not hang
# a notebook.
REQUEST_TIMEOUT_SECONDS = 30.0
# Some sites refuse the library's default agent; say who is asking.
USER_AGENT = "tarnwick/%s (market-data research library; python-requests/%s)" % (
    tarnwick.__version__,
    requests.__version__,
)


def fetch_page_text(url: str) -> str:
    """The body of the page at ``url``; an error status raises instead of being
    parsed as a page."""
    response = requests.get(url, headers={"User-Agent": USER_AGENT}, timeout=REQUEST_TIMEOUT_SECONDS)
    response.raise_for_status()
    return response.text
