"""A Ctrl-C at any line of one symbol's candle download (n_jobs=1 runs it in
the caller's thread) leaves nothing of the download on the thread: no call
deadline (once it would have passed, the same download still succeeds), no
request's watchdog, no lock of one taken for good.

The sweep runs in a process of its own: a watchdog's lock kept by a press
hangs the thread that next needs it, and the process is then ended at the
cap instead of the test run."""

import subprocess

from study_processes import PROCESS_SECONDS, start_python

SWEEP = """
import signal, types
from binance.client import Client
from line_event_presses import LineEventPresses, count_line_events
from loopback_servers import ExchangeServer, kline_row, serving
from tarnwick.connections import _bounded_http, _socket_watchdog
from tarnwick.connections.binance import _candle_download
from tarnwick.connections.binance.ostrelle import BinanceConnection

DAY_MS, T0 = 86_400_000, 1_704_067_200_000
# The clock of call deadlines alone, moved on by hand (requests keep their own).
clock = types.SimpleNamespace(now=1000.0)
_bounded_http.time = types.SimpleNamespace(monotonic=lambda: clock.now)

with serving(ExchangeServer()) as exchange:
    Client.API_URL = exchange.api_url
    exchange.klines["AAAUSDT"] = [kline_row(T0 + i * DAY_MS, 10 + i, 11 + i, 9 + i, 10 + i, 100, DAY_MS)
                                  for i in range(20)]
    connection = BinanceConnection("key", "secret")

    def download():
        return _candle_download.fetch_single_currency(connection, "AAAUSDT", "1d", "1 Jan, 2024", "1 Feb, 2024")

    control = download()
    events = count_line_events(download)
    kept = []
    for at in range(events):
        presses, found_at_the_end = LineEventPresses(), []

        def pressed_download():
            try:
                return download()
            finally:
                found_at_the_end.append(signal.getsignal(signal.SIGINT))

        kept.append(presses.run(pressed_download, at=at))  # as a notebook keeps it
        faults = [] if isinstance(kept[-1], KeyboardInterrupt) else ["no KeyboardInterrupt"]
        if found_at_the_end != [signal.default_int_handler]:
            faults.append("SIGINT handler %r" % found_at_the_end)
        if _socket_watchdog.current() is not None:
            faults.append("a request's watchdog is still bound to the thread")
        # Past the deadline of the pressed call: one it left on the thread
        # binds (the earliest does) and refuses the request.
        clock.now += 10 * max(_candle_download.SYMBOL_DEADLINE_SECONDS.values())
        try:
            again = download()
        except Exception as error:
            again = error
        if not isinstance(again, type(control)) or not again.equals(control):
            faults.append("the same download again gave %r" % (again,))
        if faults:
            print("%s: %s" % (presses.pressed_where, "; ".join(faults)), flush=True)
            break  # the thread is left otherwise than the next press expects
    print("%d line events" % events, flush=True)
"""


def test_a_press_at_any_line_of_a_symbols_download_leaves_nothing_of_it_on_the_thread(tmp_path):
    process = start_python(SWEEP, tmp_path)
    try:
        out, err = process.communicate(timeout=PROCESS_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    assert process.returncode != -9, "the sweep still ran after %d s (a press kept a lock?); it said:\n%s" % (
        PROCESS_SECONDS, out)
    assert process.returncode == 0, err[-3000:]
    *faults, summary = out.splitlines()
    assert summary.endswith(" line events")
    assert faults == [], "pressed at " + "\n".join(faults)
