"""A deadline that ends a request whatever it is waiting on: at the deadline a
timer shuts down every socket the request uses.

Socket timeouts bound each read, not a request, and http.client reads the
status line and headers out of reach of any caller: a server that sends its
headers one byte a second held the coin page, the index page, the exchange's
ping and its candle requests for ever (still running after 420 to 700 s).
Shutting the socket down makes the blocked read return at once, in whatever
layer (http.client, TLS, urllib3) it sits.

A watchdog is bound to the thread that sends the request (requests sends,
follows redirects and, through the session's hook, reads bodies all in the
calling thread); the connections of that thread's requests hand it their
sockets (``watch_in_this_thread``). A connection closed while its response
is still being read (one that ends with its response: ``Connection: close``,
HTTP/1.0) hands its handle over for the rest of the request
(``keep_in_this_thread``), as the body is then read through the response's
own file object, which the connection no longer reaches.
"""

import socket
import threading
import time

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import leaf_lock
from tarnwick._common.whole_changes import whole_change

_bound = threading.local()


class Watchdog:
    """Shuts down the sockets handed to it once ``seconds`` have passed
    (and any handed to it later at once); ``bound_to_this_thread`` binds it
    to the calling thread for the duration of one request."""

    def __init__(self, seconds: float):
        self.ends_at = time.monotonic() + seconds
        self.address = None  # the address being fetched, for the error
        self.fired = False
        self._lock = leaf_lock()
        self._sockets = []
        self._kept = []  # handles the watchdog closes when the request ends
        self._timer = threading.Timer(max(seconds, 0.0), self._fire)
        self._timer.daemon = True

    def remaining(self) -> float:
        return max(0.0, self.ends_at - time.monotonic())

    def expired(self) -> bool:
        return self.fired or time.monotonic() >= self.ends_at

    def watch(self, sock: socket.socket) -> None:
        # Ctrl-C held while the lock is taken: a press at the block's last
        # line skipped the release (a with's exit is skipped so), and the
        # request's end and the timer waited for the lock for good.
        with ctrl_c_held(), self._lock:
            if not self.fired:
                self._sockets.append(sock)
                return
        _shut(sock)

    def keep(self, handle: socket.socket) -> None:
        """Watches ``handle`` and closes it when the request ends."""
        with ctrl_c_held(), self._lock:
            if not self.fired:
                self._sockets.append(handle)
                self._kept.append(handle)
                return
        _shut(handle)
        handle.close()

    def _fire(self):
        # Shut under the lock: a kept handle is closed under it too, so its
        # descriptor number cannot be reused by another socket in between.
        with self._lock:
            self.fired = True
            sockets, self._sockets = self._sockets, []
            for sock in sockets:
                _shut(sock)

    @whole_change
    def bound_to_this_thread(self):
        """The watchdog bound to the calling thread, its timer running, for
        the block (one request); the handles kept are closed as it ends.
        Whole (``whole_change``): a press between binding and unbinding left
        a stale watchdog on the thread, which kept the handles of connections
        closed after the request open."""
        outer = current()
        _bound.watchdog = self
        try:
            self._timer.start()
            yield self
        finally:
            self._timer.cancel()
            _bound.watchdog = outer
            with self._lock:
                self._sockets = []
                kept, self._kept = self._kept, []
                for handle in kept:
                    handle.close()


def current():
    """The watchdog of the request this thread is sending, or None."""
    return getattr(_bound, "watchdog", None)


def watch_in_this_thread(sock: socket.socket) -> None:
    watchdog = current()
    if watchdog is not None:
        watchdog.watch(sock)


def keep_in_this_thread(handle: socket.socket) -> bool:
    """Hands ``handle`` to this thread's watchdog to close when the request
    ends; False (the caller closes it) when no request is being sent."""
    watchdog = current()
    if watchdog is None:
        return False
    watchdog.keep(handle)
    return True


def _shut(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already closed: nothing left to wait on
