"""HTTP requests that always end: an overall deadline and a size cap per request.

The read timeout of requests bounds each read, not the request: a server that
sends one byte per second, of its headers or its body, or a page without end,
holds the caller for as long as it likes and may fill its memory.
``BoundedSession`` gives each request one deadline, counted from its start,
that covers connecting, the status line, the headers, every redirect and every
body: at the deadline a watchdog shuts the request's sockets down
(``_socket_watchdog``), wherever the read waits. It streams every body and
stops it past the size cap. requests has neither limit of its own, and the
exchange client issues its requests through a session, so a session is where
both limits reach every caller with the libraries' own code paths unchanged.

A call made of several requests (the exchange client pages one symbol's
candles itself) is bounded as a whole by ``overall_deadline``: each request
within it ends by the earlier of its own deadline and the call's.
"""

import threading
import time
import urllib.parse

import requests
import urllib3

from tarnwick._common.whole_changes import whole_change
from tarnwick.connections._socket_watchdog import Watchdog
from tarnwick.connections._watched_connections import WatchedAdapter

# No single request, redirects and bodies included, is worth waiting on longer
# than this, nor any response worth more memory than this.
REQUEST_DEADLINE_SECONDS = 120.0
MAX_RESPONSE_BYTES = 32 * 1024 * 1024
# Bytes asked of the socket per read.
READ_SIZE = 64 * 1024

_calls = threading.local()


class ResponseLimitExceeded(requests.exceptions.RequestException):
    """A response that did not arrive whole within its deadline, or grew past
    the size cap, or a call of several requests that outlasted its own deadline."""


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


class _CallDeadline:
    def __init__(self, seconds: float, what: str):
        self.seconds = seconds
        self.what = what
        self.ends_at = time.monotonic() + seconds

    def remaining(self) -> float:
        return self.ends_at - time.monotonic()

    def exceeded(self, url: str) -> ResponseLimitExceeded:
        return ResponseLimitExceeded("%s did not end within the %g s deadline (cut during the request to %s)" % (
            self.what[:1].upper() + self.what[1:], self.seconds, address_of(url)))


@whole_change
def overall_deadline(seconds: float, what: str):
    """Every request this thread sends inside the block ends by ``seconds``
    from now; one cut by it raises ResponseLimitExceeded naming ``what``, the
    limit and the address. Blocks may nest; the earliest deadline binds.
    Whole (``whole_change``): a press at the ``try`` left the deadline on
    the thread, and it cut every later request of the thread once it passed."""
    outer = getattr(_calls, "deadline", None)
    deadline = _CallDeadline(seconds, what)
    if outer is not None and outer.ends_at <= deadline.ends_at:
        deadline = outer
    _calls.deadline = deadline
    try:
        yield
    finally:
        _calls.deadline = outer


def read_bounded_body(response: requests.Response, watchdog: Watchdog, too_slow, max_bytes: int) -> bytes:
    """The whole (decoded) body of a streamed response, or ResponseLimitExceeded
    (``too_slow(url)`` past the watchdog's deadline)."""
    declared = response.headers.get("Content-Length", "")
    if declared.isdigit() and int(declared) > max_bytes:
        raise _too_large(response.url, max_bytes)
    chunks, size = [], 0
    while True:
        if watchdog.expired():
            raise too_slow(response.url)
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
            # A body without a declared length also ends where the watchdog shut it.
            if watchdog.expired():
                raise too_slow(response.url)
            return b"".join(chunks)
        size += len(chunk)
        if size > max_bytes:
            raise _too_large(response.url, max_bytes)
        chunks.append(chunk)


def read_whole_within_limits(response: requests.Response, *args, **kwargs) -> requests.Response:
    """Response hook: the body read now, under the deadline of the request
    being sent and the module's size cap. As a hook it also reads the
    responses of redirects, which requests would otherwise read unbounded."""
    bounded = _calls.request
    try:
        response._content = read_bounded_body(response, bounded.watchdog, bounded.exceeded, MAX_RESPONSE_BYTES)
    finally:
        response.close()
    return response


class _BoundedRequest:
    """The deadline of one request: the module's, or what is left of the
    thread's ``overall_deadline`` when that ends first."""

    def __init__(self):
        self.call = getattr(_calls, "deadline", None)
        self.seconds = REQUEST_DEADLINE_SECONDS
        self.by_call = self.call is not None and self.call.remaining() < self.seconds
        self.watchdog = Watchdog(self.call.remaining() if self.by_call else self.seconds)

    def exceeded(self, url: str) -> ResponseLimitExceeded:
        return self.call.exceeded(url) if self.by_call else _too_slow(url, self.seconds)


class BoundedSession(requests.Session):
    """A requests session whose every request ends within the module's
    deadline (connecting, headers, redirects and bodies; each response read
    whole before the caller sees it) and whose every response stays under its
    size cap; past either it raises ResponseLimitExceeded naming the address
    and the limit. Otherwise an ordinary response with its content."""

    def __init__(self):
        super().__init__()
        self.mount("http://", WatchedAdapter())
        self.mount("https://", WatchedAdapter())
        self.hooks["response"].append(read_whole_within_limits)

    def request(self, method, url, *args, **kwargs):
        kwargs["stream"] = True
        bounded = _BoundedRequest()
        outer, _calls.request = getattr(_calls, "request", None), bounded
        try:
            with bounded.watchdog.bound_to_this_thread() as watchdog:
                if watchdog.expired():
                    raise bounded.exceeded(url)
                try:
                    return super().request(method, url, *args, **kwargs)
                except ResponseLimitExceeded:
                    raise
                except (requests.exceptions.RequestException, OSError) as error:
                    # The watchdog shut a socket: whatever the read made of that, the deadline ended it.
                    if watchdog.expired():
                        raise bounded.exceeded(watchdog.address or url) from error
                    raise
        finally:
            _calls.request = outer


def bound_client_session(client) -> None:
    """Gives a python-binance client a bounded session in place of its own,
    keeping the headers (key, agent) the client set on it."""
    bounded = BoundedSession()
    bounded.headers.update(client.session.headers)
    client.session.close()
    client.session = bounded
