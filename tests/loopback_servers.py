"""HTTP servers on 127.0.0.1 that stand in for remote services in tests.

Each listens on a free port chosen by the system, answers from a thread of
the test process (download workers reach it too) and is shut down by its
fixture; a handler told to stall waits at most ``STALL_SECONDS``.
"""

import contextlib
import json
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 5.0
SOCKET_TIMEOUT_SECONDS = 5.0
# Hostile bodies: a byte per drip, a block per endless step (without a
# declared length, so the body runs until the server stops: after
# STALL_SECONDS or HOSTILE_SENT_BYTES), and the length a huge page declares.
HOSTILE_SENT_BYTES = 8 * 1024 * 1024
DRIP_SECONDS = 0.05
ENDLESS_BLOCK = b"<p>more</p>" * 100
ENDLESS_STEP_SECONDS = 0.005
HUGE_DECLARED_BYTES = 300 * 1024 * 1024
HOSTILE_BEHAVIOURS = ("drip", "endless", "flood", "huge-declared")


class _Handler(BaseHTTPRequestHandler):
    timeout = SOCKET_TIMEOUT_SECONDS  # a client that sends nothing cannot hold a thread

    def log_message(self, format, *args):
        pass

    @property
    def owner(self):
        return self.server.owner

    def reply(self, status, body, content_type):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stall(self):
        self.owner.release.wait(STALL_SECONDS)

    def misbehave(self, behaviour, location=None):
        """A 200 answer (a redirect to ``location`` when given) whose body never
        ends well: "drip" sends a byte at a time, "endless" a slow stream
        without end, "flood" a fast one, and "huge-declared" announces 300 MB."""
        self.send_response(200 if location is None else 302)
        if location is not None:
            self.send_header("Location", location)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if behaviour == "drip":
            self.send_header("Content-Length", "100000")
        elif behaviour == "huge-declared":
            self.send_header("Content-Length", str(HUGE_DECLARED_BYTES))
        self.end_headers()
        block, pause = {"drip": (b"x", DRIP_SECONDS), "endless": (ENDLESS_BLOCK, ENDLESS_STEP_SECONDS),
                        "flood": (ENDLESS_BLOCK * 64, 0.0), "huge-declared": (ENDLESS_BLOCK, 0.0)}[behaviour]
        until, sent = time.monotonic() + STALL_SECONDS, 0
        try:
            while time.monotonic() < until and sent < HOSTILE_SENT_BYTES and not self.owner.release.is_set():
                sent += len(block)
                self.wfile.write(block)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass  # the client gave up, as it should
        self.close_connection = True


class LoopbackServer:
    def __init__(self, handler_class):
        self.release = threading.Event()
        self.requests = []
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    @property
    def base_url(self) -> str:
        return "http://127.0.0.1:%d" % self._httpd.server_address[1]

    def close(self):
        self.release.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=STALL_SECONDS)


@contextlib.contextmanager
def serving(server):
    try:
        yield server
    finally:
        server.close()


# -- web pages ---------------------------------------------------------------


class _PageHandler(_Handler):
    def do_GET(self):
        self.owner.requests.append((self.path, self.headers.get("User-Agent")))
        if self.path in self.owner.stalled_paths:
            self.stall()
        if self.path in self.owner.hostile_paths:
            return self.misbehave(self.owner.hostile_paths[self.path], self.owner.redirects.get(self.path))
        status, html = self.owner.pages.get(self.path, (404, "<html><body>not found</body></html>"))
        self.reply(status, html, "text/html; charset=utf-8")


class PageServer(LoopbackServer):
    """Serves ``pages[path] = (status, html)``; paths in ``stalled_paths`` stall,
    ``hostile_paths[path]`` names how the page misbehaves (``misbehave``),
    as a redirect to ``redirects[path]`` when that is given."""

    def __init__(self):
        self.pages = {}
        self.stalled_paths = set()
        self.hostile_paths = {}
        self.redirects = {}
        super().__init__(_PageHandler)


# -- exchange ----------------------------------------------------------------


class _ExchangeHandler(_Handler):
    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        self.owner.requests.append((parsed.path, query))
        if parsed.path == "/api/v3/ping":
            return self.reply(200, "{}", "application/json")
        if parsed.path != "/api/v3/klines":
            return self.reply(404, json.dumps({"code": -1, "msg": "no such endpoint"}), "application/json")
        symbol = query.get("symbol")
        if symbol in self.owner.stalled_symbols:
            self.stall()
        if symbol in self.owner.hostile_symbols:
            return self.misbehave(self.owner.hostile_symbols[symbol])
        if symbol not in self.owner.klines:
            return self.reply(400, json.dumps({"code": -1121, "msg": "Invalid symbol."}), "application/json")
        start, end = int(query.get("startTime", 0)), int(query.get("endTime", 2**62))
        limit = int(query.get("limit", 500))
        rows = [row for row in self.owner.klines[symbol] if start <= row[0] <= end][:limit]
        self.reply(200, json.dumps(rows), "application/json")


class ExchangeServer(LoopbackServer):
    """Answers the ping and candle requests from ``klines[symbol]`` (rows in
    the exchange's twelve-field form, ascending); an unknown symbol gets the
    exchange's error, a symbol in ``stalled_symbols`` stalls, one in
    ``hostile_symbols`` misbehaves as its value says (``misbehave``)."""

    def __init__(self):
        self.klines = {}
        self.stalled_symbols = set()
        self.hostile_symbols = {}
        super().__init__(_ExchangeHandler)

    @property
    def api_url(self) -> str:
        return self.base_url + "/api"

    def kline_requests(self, symbol):
        return [query for path, query in self.requests if path == "/api/v3/klines" and query["symbol"] == symbol]

    def ping_count(self):
        return sum(1 for path, _ in self.requests if path == "/api/v3/ping")


def kline_row(open_ms, open_, high, low, close, volume, interval_ms):
    """One candle as the exchange sends it: times in ms, amounts as text."""
    return [
        open_ms, repr(float(open_)), repr(float(high)), repr(float(low)), repr(float(close)), repr(float(volume)),
        open_ms + interval_ms - 1, "0.0", 1, "0.0", "0.0", "0",
    ]
