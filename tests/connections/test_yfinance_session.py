"""The session handed to yfinance: every request of a download ends by the
download's deadline, a request that yfinance's own limit ended is not taken
for a cut, and the session yfinance keeps afterwards cuts nothing."""

import pytest
from curl_cffi.requests.exceptions import Timeout

from hard_cap import within_hard_cap
from tarnwick.connections._yfinance_session import DownloadDeadlineExceeded, download_deadline


def get_within_download(url, deadline_seconds, **request_options):
    with download_deadline(deadline_seconds, "the download of X") as session:
        with pytest.raises(Timeout):
            session.get(url, **request_options)


@pytest.mark.parametrize("request_options", [{}, {"timeout": None}, {"timeout": 30.0}, {"timeout": (10.0, 20.0)}])
def test_a_request_ends_at_the_downloads_deadline(page_server, request_options):
    # The error names the address without its query (which may carry a secret).
    page_server.hostile_paths["/drip?crumb=secret"] = "drip-headers"
    url = page_server.base_url + "/drip"
    with pytest.raises(DownloadDeadlineExceeded) as excinfo:
        within_hard_cap(get_within_download, url + "?crumb=secret", 1.0, **request_options)
    assert str(excinfo.value) == (
        "The download of X did not end within the 1 s deadline (cut during the request to %s)" % url)


def test_a_request_ended_by_its_own_shorter_limit_is_not_a_cut(page_server):
    page_server.hostile_paths["/drip"] = "drip-headers"
    within_hard_cap(get_within_download, page_server.base_url + "/drip", 30.0, timeout=0.5)


def test_the_session_yfinance_keeps_cuts_nothing_afterwards(page_server):
    page_server.pages["/ok"] = (200, "<p>ok</p>")
    with download_deadline(0.0, "the download of X") as session:
        pass
    assert session.get(page_server.base_url + "/ok", timeout=30.0).text == "<p>ok</p>"
