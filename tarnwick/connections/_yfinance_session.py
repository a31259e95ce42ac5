"""yfinance downloads that end by one overall deadline.

yfinance bounds each of its requests by curl's total time (10 s for a
ticker's history, 30 s for the cookie and the crumb), but not a download:
that is a request per ticker, a few threads at a time, after the cookie,
crumb and consent requests, each with its own limit (500 tickers from a
server that drips: some 10 minutes). A session's own timeout does not help,
as yfinance passes its limit with every request. yfinance takes a session of
its HTTP library (curl_cffi) instead of its own; this one cuts each request's
curl time to what is left of the download's deadline and refuses requests
once it has passed, so libcurl's own total-time limit ends the download.

yfinance reports a request that failed as a failed ticker (a column of NaN, or
a table without rows), so ``download_deadline`` raises after the download
when the deadline cut any request.

yfinance keeps the last session it was given, process-wide, for all its later
calls: a session the user gave it (one with a proxy, say) would be lost to
ours. Once the download is over, yfinance gets back the session it had before,
with the cookie and crumb that go with it, whether the download succeeded or
not, unless the user gave it a session of their own meanwhile: that one stays.
When it had none, it keeps ours, which then cuts nothing (a session like
yfinance's own, that impersonates a browser).

A process forked during a download (multiprocessing's default on Linux) has
only the forking thread: the download's thread, with the lock it held, is not
there. The child gets a free lock and yfinance's session as it was before the
download.
"""

import collections
import contextlib
import os
import threading
import time

from curl_cffi import requests as curl_requests
from curl_cffi.requests.exceptions import Timeout
from curl_cffi.requests.utils import NOT_SET
from yfinance.data import YfData

from tarnwick._common.fork_safe_locks import leaf_lock
from tarnwick._common.whole_changes import whole_change
from tarnwick.connections._bounded_http import address_of

# The browser yfinance's own session impersonates.
IMPERSONATE = "chrome"
# curl counts its time limit in whole milliseconds, and 0 is none.
SHORTEST_LIMIT_SECONDS = 0.01


# What yfinance's data object holds for its session: the state of the cookie
# jar of that session, and the session, put back last (a child forked halfway
# through the put-back sees ours still there and puts back all).
SESSION_STATE = ("_crumb", "_cookie", "_cookie_strategy", "_logged_in", "_session")

# yfinance's session is process-wide: tarnwick's downloads take turns, so that
# each hands back the session it found (the user's), not another download's.
# A yfinance call of the user's own that runs meanwhile, in another thread,
# goes through our session (yfinance has one for all threads) and so meets
# our deadline.
_yfinance_in_use = threading.RLock()

# A download under way: its session, and yfinance's data object with the
# session state to put back (empty when it had none).
_Download = collections.namedtuple("_Download", "session data saved")
# The downloads under way, outermost first (a thread that holds the lock may
# start another inside its own).
_under_way = []


class DownloadDeadlineExceeded(Exception):
    """A download that did not end within its overall deadline."""


def _curl_total(timeout, default):
    """The total time curl is given for a request of ``timeout`` (None, a
    number or a (connect, read) pair, as curl_cffi takes it); None for none."""
    if timeout is NOT_SET:
        timeout = default
    if timeout is None or timeout == 0:
        return None
    if isinstance(timeout, tuple):
        return float(sum(timeout))
    return float(timeout)


class DeadlineSession(curl_requests.Session):
    """A curl_cffi session whose requests end by ``ends_at`` (a monotonic
    time) while it is set; ``cut_address`` is the first request it cut."""

    def __init__(self, **kwargs):
        super().__init__(impersonate=IMPERSONATE, **kwargs)
        self.ends_at = None
        self.cut_address = None
        self._cut_lock = leaf_lock()

    def _cut(self, url):
        with self._cut_lock:
            if self.cut_address is None:
                self.cut_address = address_of(url)

    def request(self, method, url, *args, **kwargs):
        if self.ends_at is None:
            return super().request(method, url, *args, **kwargs)
        if kwargs.get("stream"):
            # curl_cffi bounds a streamed request by its pace only, not by a total time.
            raise ValueError("A download under a deadline does not stream (%s)" % address_of(url))
        remaining = self.ends_at - time.monotonic()
        if remaining < SHORTEST_LIMIT_SECONDS:
            self._cut(url)
            raise Timeout("The download's deadline passed before the request to %s" % address_of(url), 28)
        asked = _curl_total(kwargs.get("timeout", NOT_SET), self.timeout)
        cutting = asked is None or remaining < asked
        if cutting:
            kwargs["timeout"] = remaining
        try:
            return super().request(method, url, *args, **kwargs)
        except Timeout:
            if cutting:
                self._cut(url)
            raise


def _yfinance_data():
    """yfinance's process-wide data object, or None before its first use
    (asking the class for it would make one) or where a yfinance release
    keeps it otherwise."""
    instances = getattr(type(YfData), "_instances", None)
    return instances.get(YfData) if isinstance(instances, dict) else None


def _put_back(download):
    """yfinance's session state as it was before ``download``, while yfinance
    still holds the download's session: one the user set meanwhile stays."""
    if download.saved and getattr(download.data, "_session", None) is download.session:
        for name, value in download.saved.items():
            setattr(download.data, name, value)


@whole_change
def _lent_to_yfinance(session, seconds):
    """yfinance's downloads go through ``session``, its requests ending
    within ``seconds`` from now; yfinance's session, and its cookie and
    crumb, are as they were before once the block ends, however it ends
    (``whole_change``: a press between two of these steps left the deadline
    on a session yfinance kept, or a download listed as under way for good)."""
    data = _yfinance_data()
    saved = {} if data is None else {name: getattr(data, name) for name in SESSION_STATE if hasattr(data, name)}
    download = _Download(session, data, saved)
    _under_way.append(download)
    try:
        session.ends_at = time.monotonic() + seconds
        yield
    finally:
        session.ends_at = None
        # yfinance sets its session under this lock: the check and the put-back are one step.
        with getattr(data, "_cookie_lock", contextlib.nullcontext()):
            _put_back(download)
        _under_way.remove(download)


def _abandon_downloads_in_forked_child():
    """A forked child has none of the downloads under way at the fork: another
    thread forked (a download's block holds only yfinance's download, which
    does not fork). It gets a free lock, yfinance's session as it was before
    them (put back from the innermost out), and our sessions cutting nothing.
    yfinance's cookie lock, which a download's thread may have held for its
    cookie request, is made anew too: the child has no other thread to hold it."""
    global _yfinance_in_use
    # Renewed whatever the state: a download may hold it before it is under way.
    _yfinance_in_use = threading.RLock()
    if not _under_way:
        # Every fork of a process that imported the package comes here:
        # yfinance is left alone.
        return
    abandoned = _under_way[::-1]
    _under_way.clear()
    for download in abandoned:
        _put_back(download)
        download.session.ends_at = None
    data = _yfinance_data()
    if getattr(data, "_cookie_lock", None) is not None:
        data._cookie_lock = threading.Lock()


os.register_at_fork(after_in_child=_abandon_downloads_in_forked_child)


@contextlib.contextmanager
def download_deadline(seconds: float, what: str):
    """A session for yfinance's ``download(..., session=)`` whose requests all
    end within ``seconds`` from now; DownloadDeadlineExceeded after the block
    (naming ``what``, the limit and the first address cut) when it cut any.
    yfinance gets back the session it had when the block ends, unless one was
    set meanwhile."""
    session = DeadlineSession()
    with _yfinance_in_use, _lent_to_yfinance(session, seconds):
        yield session
    if session.cut_address is not None:
        raise DownloadDeadlineExceeded("%s did not end within the %g s deadline (cut during the request to %s)" % (
            what[:1].upper() + what[1:], seconds, session.cut_address))
