"""HTTP servers on 127.0.0.1 that stand in for remote services in tests.

Each listens on a free port chosen by the system, answers from a thread of
the test process (download workers reach it too) and is shut down by its
fixture; a handler told to stall waits at most ``STALL_SECONDS``, a hostile
one stops after ``STALL_SECONDS`` (``HEADER_DRIP_SECONDS`` when it drips its
headers) or when its server closes.
"""

import contextlib
import json
import socketserver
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
# Headers dripped a byte at a time, or a body stalled, for far longer than any
# deadline a test sets and than the time a test allows its call (so a call the
# deadline does not end shows as a hang, not as the server giving up).
HEADER_DRIP_SECONDS = 60.0
# How an answer whose body stalls frames itself: it keeps its connection, ends
# it with the answer (HTTP/1.1 "Connection: close", HTTP/1.0), or has no length.
BODY_FRAMINGS = {
    "keep-alive": b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
    "connection-close": b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n",
    "http/1.0": b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n",
    "http/1.0-unsized": b"HTTP/1.0 200 OK\r\n\r\n",
}
# A paced answer sends its status line and each header line after this pause.
PACED_LINE_SECONDS = 0.05
HOSTILE_BEHAVIOURS = ("drip", "endless", "flood", "huge-declared", "drip-headers")


class _Handler(BaseHTTPRequestHandler):
    timeout = SOCKET_TIMEOUT_SECONDS  # a client that sends nothing cannot hold a thread

    def log_message(self, format, *args):
        pass

    @property
    def owner(self):
        return self.server.owner

    def reply(self, status, body, content_type, location=None):
        """The answer at once (a redirect to ``location`` when given)."""
        data = body.encode("utf-8")
        self.send_response(status if location is None else 302)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if location is not None:
            self.send_header("Location", location)
        self.end_headers()
        self.wfile.write(data)

    def reply_paced(self, status, body, content_type, location=None):
        """``reply`` (a redirect to ``location`` when given), its status line
        and header lines each sent after a pause."""
        data = body.encode("utf-8")
        if location is not None:
            status = 302
        lines = ["HTTP/1.0 %d %s\r\n" % (status, self.responses[status][0]), "Content-Type: %s\r\n" % content_type,
                 "Content-Length: %d\r\n" % len(data)]
        lines += ["Location: %s\r\n" % location] if location is not None else []
        lines.append("\r\n")
        try:
            for line in lines:
                if self.owner.release.wait(PACED_LINE_SECONDS):
                    return
                self.wfile.write(line.encode("latin-1"))
                self.wfile.flush()
            self.wfile.write(data)
        except OSError:
            pass  # the client gave up
        self.close_connection = True

    def stall(self):
        self.owner.release.wait(STALL_SECONDS)

    def drip_headers(self):
        """A status line and one header that never end, a byte at a time."""
        head = b"HTTP/1.0 200 OK\r\nX-Pad: "
        until, sent = time.monotonic() + HEADER_DRIP_SECONDS, 0
        try:
            while time.monotonic() < until and not self.owner.release.is_set():
                self.wfile.write(head[sent:sent + 1] if sent < len(head) else b"x")
                self.wfile.flush()
                sent += 1
                time.sleep(DRIP_SECONDS)
        except OSError:
            pass  # the client gave up, as it should
        self.close_connection = True

    def stall_body(self, framing):
        """Whole headers framed as ``BODY_FRAMINGS[framing]`` and the start of
        a body, then nothing more."""
        try:
            self.wfile.write(BODY_FRAMINGS[framing] + b"<p>")
            self.wfile.flush()
        except OSError:
            return  # the client gave up
        self.owner.release.wait(HEADER_DRIP_SECONDS)
        self.close_connection = True

    def misbehave(self, behaviour, location=None):
        """A 200 answer (a redirect to ``location`` when given) that never
        ends well: "drip" sends its body a byte at a time, "endless" a slow
        stream without end, "flood" a fast one, "huge-declared" announces
        300 MB, and "drip-headers" never gets past its headers."""
        if behaviour == "drip-headers":
            return self.drip_headers()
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
        if self.path in self.owner.stalled_bodies:
            return self.stall_body(self.owner.stalled_bodies[self.path])
        if self.path in self.owner.hostile_paths:
            return self.misbehave(self.owner.hostile_paths[self.path], self.owner.redirects.get(self.path))
        status, html = self.owner.pages.get(self.path, (404, "<html><body>not found</body></html>"))
        if self.path in self.owner.paced_paths:
            return self.reply_paced(status, html, "text/html; charset=utf-8", self.owner.redirects.get(self.path))
        self.reply(status, html, "text/html; charset=utf-8", self.owner.redirects.get(self.path))


class PageServer(LoopbackServer):
    """Serves ``pages[path] = (status, html)``; paths in ``stalled_paths`` stall,
    ``hostile_paths[path]`` names how the page misbehaves (``misbehave``),
    paths in ``paced_paths`` are answered whole but paced (``reply_paced``);
    any of them as a redirect to ``redirects[path]`` when that is given.
    ``stalled_bodies[path]`` names the framing of an answer whose body stalls
    (``stall_body``)."""

    def __init__(self):
        self.pages = {}
        self.stalled_paths = set()
        self.stalled_bodies = {}
        self.hostile_paths = {}
        self.paced_paths = set()
        self.redirects = {}
        super().__init__(_PageHandler)


# -- exchange ----------------------------------------------------------------


class _ExchangeHandler(_Handler):
    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query))
        self.owner.requests.append((parsed.path, query))
        if parsed.path == "/api/v3/ping":
            if self.owner.hostile_ping is not None:
                return self.misbehave(self.owner.hostile_ping)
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
        answer = self.reply_paced if symbol in self.owner.paced_symbols else self.reply
        answer(200, json.dumps(rows), "application/json")


class ExchangeServer(LoopbackServer):
    """Answers the ping and candle requests from ``klines[symbol]`` (rows in
    the exchange's twelve-field form, ascending); an unknown symbol gets the
    exchange's error, a symbol in ``stalled_symbols`` stalls, one in
    ``hostile_symbols`` misbehaves as its value says (``misbehave``), one in
    ``paced_symbols`` gets each answer whole but paced (``reply_paced``); the
    ping misbehaves as ``hostile_ping`` says when that is given."""

    def __init__(self):
        self.klines = {}
        self.stalled_symbols = set()
        self.hostile_symbols = {}
        self.paced_symbols = set()
        self.hostile_ping = None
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


# -- proxy -------------------------------------------------------------------


class _DrippingProxyHandler(_Handler):
    def do_CONNECT(self):
        self.owner.requests.append(self.path)
        self.owner.asked.set()
        self.drip_headers()

    do_GET = do_POST = do_CONNECT


class DrippingProxy(LoopbackServer):
    """An HTTP proxy that answers every request, a tunnel (CONNECT) or not, by
    dripping its headers (``drip_headers``): the way to reach a client whose
    addresses are fixed. ``requests`` lists the targets asked for; ``asked``
    is set once the first request has come in (the client is then inside it)."""

    def __init__(self):
        self.asked = threading.Event()
        super().__init__(_DrippingProxyHandler)


# -- TLS ---------------------------------------------------------------------


class _TlsDripHandler(socketserver.StreamRequestHandler):
    # A handshake record announced 16 KB long, then its bytes one at a time.
    RECORD_HEAD = b"\x16\x03\x03\x40\x00"

    def handle(self):
        until, sent = time.monotonic() + HEADER_DRIP_SECONDS, 0
        try:
            while time.monotonic() < until and not self.server.owner.release.is_set():
                self.wfile.write(self.RECORD_HEAD[sent:sent + 1] if sent < len(self.RECORD_HEAD) else b"\x00")
                self.wfile.flush()
                sent += 1
                time.sleep(DRIP_SECONDS)
        except OSError:
            pass  # the client gave up, as it should


class TlsDripServer(LoopbackServer):
    """A TLS server that never gets through its handshake: it drips the
    first record of its answer a byte at a time (``base_url`` is https)."""

    def __init__(self):
        super().__init__(_TlsDripHandler)

    @property
    def base_url(self) -> str:
        return "https://127.0.0.1:%d" % self._httpd.server_address[1]
