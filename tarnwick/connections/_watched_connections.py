"""A requests transport adapter whose connections hand their sockets to the
watchdog of the request that uses them (``_socket_watchdog``).

urllib3 keeps the socket inside its connection objects, and a TLS connection
replaces it by the wrapped one (the plain socket object is then detached), so
each connection keeps a second descriptor of its socket (``socket.dup``):
shutting that down ends the connection under any wrapper, during the TLS
handshake too. The adapter also cuts the connect timeout to what is left of
the deadline and names the address it fetches (each redirect is one send).
"""

import functools

from requests.adapters import HTTPAdapter

from tarnwick.connections import _socket_watchdog


class _WatchedConnection:
    """Mixin for urllib3's connection classes (plain, TLS, SOCKS)."""

    _watch_handle = None

    def _new_conn(self):
        sock = super()._new_conn()
        self._close_watch_handle()
        self._watch_handle = sock.dup()
        _socket_watchdog.watch_in_this_thread(self._watch_handle)
        return sock

    def request(self, *args, **kwargs):
        # A kept-alive connection makes no new socket: it is watched here.
        if self._watch_handle is not None:
            _socket_watchdog.watch_in_this_thread(self._watch_handle)
        return super().request(*args, **kwargs)

    def close(self):
        try:
            super().close()
        finally:
            self._close_watch_handle()

    def _close_watch_handle(self):
        # http.client closes a connection that ends with its response as soon
        # as the headers are read, and the body is then read through the
        # response's file object: the handle stays watched until the request ends.
        handle, self._watch_handle = self._watch_handle, None
        if handle is not None and not _socket_watchdog.keep_in_this_thread(handle):
            handle.close()


@functools.cache
def _watched_pool_class(pool_class):
    connection_class = pool_class.ConnectionCls
    if issubclass(connection_class, _WatchedConnection):
        return pool_class
    watched_connection = type("Watched" + connection_class.__name__, (_WatchedConnection, connection_class), {})
    return type("Watched" + pool_class.__name__, (pool_class,), {"ConnectionCls": watched_connection})


def _watch_pools(manager):
    manager.pool_classes_by_scheme = {
        scheme: _watched_pool_class(pool_class) for scheme, pool_class in manager.pool_classes_by_scheme.items()
    }
    return manager


class WatchedAdapter(HTTPAdapter):
    def init_poolmanager(self, *args, **kwargs):
        super().init_poolmanager(*args, **kwargs)
        _watch_pools(self.poolmanager)

    def proxy_manager_for(self, proxy, **proxy_kwargs):
        return _watch_pools(super().proxy_manager_for(proxy, **proxy_kwargs))

    def send(self, request, stream=False, timeout=None, *args, **kwargs):
        watchdog = _socket_watchdog.current()
        if watchdog is not None:
            watchdog.address = request.url
            timeout = _connect_within(timeout, watchdog.remaining())
        return super().send(request, stream, timeout, *args, **kwargs)


# A connect cut by the deadline ends this much after it, so that the deadline
# has passed, by any clock, when the connect fails.
CONNECT_SLACK_SECONDS = 0.1


def _connect_within(timeout, remaining):
    """requests' timeout with its connect part ending with the deadline (the
    socket is handed to the watchdog only once connected)."""
    if isinstance(timeout, tuple):
        connect, read = timeout
    elif timeout is None or isinstance(timeout, (int, float)):
        connect = read = timeout
    else:
        return timeout  # a urllib3 Timeout object: the caller's own choice
    until_deadline = remaining + CONNECT_SLACK_SECONDS
    return (until_deadline if connect is None else min(connect, until_deadline), read)
