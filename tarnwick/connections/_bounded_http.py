"""HTTP requests that always end: an overall deadline and a size cap per response.

The read timeout of requests bounds each read, not the request: a server that
sends one byte per second, or a page without end, holds the caller for as long
as it likes and may fill its memory. ``BoundedSession`` streams every body and
stops it past either limit. requests has neither limit of its own, and the
exchange client issues its requests through a session, so a session is where
both limits reach every caller with the libraries' own code paths unchanged.
The deadline counts from the request, but is checked while the body is read:
a server that drips its status line and headers is bounded by the read
timeout of each read only (http.client reads them, out of a session's reach).
"""

import time
import urllib.parse

import requests
import urllib3

# No single response, page or candle batch, is worth waiting on longer than
# this, nor worth more memory than this.
REQUEST_DEADLINE_SECONDS = 120.0
MAX_RESPONSE_BYTES = 32 * 1024 * 1024
# Bytes asked of the socket per read; the deadline is checked after each read,
# so it may be overrun by at most one read timeout.
READ_SIZE = 64 * 1024


class ResponseLimitExceeded(requests.exceptions.RequestException):
    """A response that took longer than the deadline or grew past the size cap."""


def address_of(url: str) -> str:
    # The query may carry a signature: the address names the page without it.
    return urllib.parse.urlsplit(url)._replace(query="", fragment="").geturl()


def _too_slow(url: str, deadline_seconds: float) -> ResponseLimitExceeded:
    return ResponseLimitExceeded(
        "The response of %s did not arrive whole within the %g s deadline" % (address_of(url), deadline_seconds)
    )


def _too_large(url: str, max_bytes: int) -> ResponseLimitExceeded:
    return ResponseLimitExceeded(
        "The response of %s is larger than the %d-byte limit" % (address_of(url), max_bytes)
    )


def read_bounded_body(response: requests.Response, started: float, deadline_seconds: float, max_bytes: int) -> bytes:
    """The whole (decoded) body of a streamed response, or ResponseLimitExceeded."""
    declared = response.headers.get("Content-Length", "")
    if declared.isdigit() and int(declared) > max_bytes:
        raise _too_large(response.url, max_bytes)
    chunks, size = [], 0
    while True:
        if time.monotonic() - started > deadline_seconds:
            raise _too_slow(response.url, deadline_seconds)
        try:
            # read1 returns what one read brings: a drip cannot keep it waiting for a full chunk.
            chunk = response.raw.read1(READ_SIZE, decode_content=True)
        except urllib3.exceptions.ReadTimeoutError as error:
            raise requests.exceptions.ReadTimeout(error, response=response) from error
        except urllib3.exceptions.ProtocolError as error:
            raise requests.exceptions.ChunkedEncodingError(error, response=response) from error
        except urllib3.exceptions.DecodeError as error:
            raise requests.exceptions.ContentDecodingError(error, response=response) from error
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > max_bytes:
            raise _too_large(response.url, max_bytes)
        chunks.append(chunk)


def read_whole_within_limits(response: requests.Response, *args, **kwargs) -> requests.Response:
    """Response hook: the body read now, under the module's deadline (counted
    from when the request was sent) and size cap. As a hook it also reads the
    responses of redirects, which requests would otherwise read unbounded."""
    started = time.monotonic() - response.elapsed.total_seconds()
    try:
        response._content = read_bounded_body(response, started, REQUEST_DEADLINE_SECONDS, MAX_RESPONSE_BYTES)
    finally:
        response.close()
    return response


class BoundedSession(requests.Session):
    """A requests session whose every response is read whole, within the
    module's deadline and size cap, before the caller sees it (an ordinary
    response with its content)."""

    def __init__(self):
        super().__init__()
        self.hooks["response"].append(read_whole_within_limits)

    def request(self, method, url, *args, **kwargs):
        kwargs["stream"] = True
        return super().request(method, url, *args, **kwargs)


def bound_client_session(client) -> None:
    """Gives a python-binance client a bounded session in place of its own,
    keeping the headers (key, agent) the client set on it."""
    bounded = BoundedSession()
    bounded.headers.update(client.session.headers)
    client.session.close()
    client.session = bounded
