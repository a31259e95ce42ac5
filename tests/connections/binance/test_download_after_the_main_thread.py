"""A Binance download made after the script's main thread has ended hands
over the frame that the main thread's download gets, and a Ctrl-C or
SIGTERM to the script while it runs ends the script at once.

Python runs a script's threads that are not daemons, and its atexit
handlers, after its main thread's end, and joblib's process pool cannot
start there: each such download (``download_after_the_main_thread``, two
jobs, in a process of its own) printed a traceback and handed over nothing,
and a daemon thread's download under way as the main thread ended skipped
its symbols still to come although a thread that is not a daemon waited for
its frame. A Ctrl-C to a script whose thread downloaded as its main thread
ended was dropped, and the script waited for the requests under way.

The script's processes carry a mark of the test in their environment; once
the script has ended none may be left (polled, with slack for a loaded
machine)."""

import os
import signal
import subprocess
import sys

import pandas as pd
import pytest

import download_after_the_main_thread as script
import loopback_servers
from loopback_servers import kline_row
from marked_processes import described, marked_run, processes_marked
from study_processes import PACKAGE_ROOT, PROCESS_SECONDS, TESTS_DIR, wait_until
from tarnwick.connections.binance.ostrelle import BinanceConnection

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the script's processes through /proc")

# A hang guard on each wait for the script, far above its few seconds.
SCRIPT_SECONDS = 120.0
# Every process of the script is gone this long after its end; polled that
# long and the slack more, for a loaded machine.
GONE_SECONDS = 10.0
SLACK_SECONDS = 50.0
DOWNLOAD_MARK = "TARNWICK_TEST_DOWNLOAD_AFTER_MAIN_MARK"
DAY_MS = 86_400_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC
TRACEBACK = "Traceback (most recent call last)"


@pytest.fixture
def mark():
    """The mark of the script's processes; those still there as the test ends are killed."""
    with marked_run(DOWNLOAD_MARK) as mark:
        yield mark


@pytest.fixture
def served(exchange, monkeypatch):
    """The test's exchange serving every symbol of the script (a candle
    request held, once the symbols are stalled, until the exchange is
    released or closed, far longer than any wait of the test's)."""
    monkeypatch.setattr(loopback_servers, "STALL_SECONDS", 2 * PROCESS_SECONDS)
    for number, symbol in enumerate((*script.SYMBOLS, script.FIRST_SYMBOL)):
        exchange.klines[symbol] = [
            kline_row(T0 + day * DAY_MS, 100 + number, 101 + number + day % 3, 99, 100 + day % 7, 1000 + day, DAY_MS)
            for day in range(60)]
    return exchange


@pytest.fixture
def main_threads_frame(served):
    """The frame that the same download gets in the main thread."""
    frame = BinanceConnection("key", "secret").get_daily_historical_data_for_cryptocurrencies(
        list(script.SYMBOLS), script.START, script.END, script.N_JOBS)
    served.requests.clear()
    return frame


def start_script(case, exchange, folder, mark):
    """The script in its own process, its processes marked, its output in
    files (a process left over may hold them open)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), **{DOWNLOAD_MARK: mark})
    with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
        return subprocess.Popen(
            [sys.executable, script.__file__, case, exchange.api_url, str(folder / "frame.pkl")], cwd=folder,
            env=environment, stdin=subprocess.PIPE, stdout=out, stderr=err, text=True)


def symbols_asked(exchange):
    """The script's symbols that the exchange was asked for."""
    return {query["symbol"] for path, query in list(exchange.requests) if path == "/api/v3/klines"} & set(
        script.SYMBOLS)


def in_flight(process, exchange):
    """Waits until both jobs are inside a held request (each asks for one
    symbol at a time)."""
    wait_until(lambda: len(symbols_asked(exchange)) >= script.N_JOBS or process.poll() is not None, SCRIPT_SECONDS)
    assert process.poll() is None, "the script ended before its download was under way"


def ended_as_told(process, folder):
    """Tells the script's main thread to end; returns once Python's exit has
    begun."""
    process.stdin.write("end\n")
    process.stdin.flush()
    wait_until(lambda: script.EXIT_BEGUN in (folder / "out").read_text() or process.poll() is not None,
               SCRIPT_SECONDS)


def ended(process, folder, seconds=SCRIPT_SECONDS):
    """The script's status and error output once it has ended."""
    try:
        status = process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("the script had not ended after %g s; it wrote:\n%s" % (
            seconds, (folder / "err").read_text()[-3000:])) from None
    finally:
        process.stdin.close()
    return status, (folder / "err").read_text()


def assert_nothing_left(mark):
    wait_until(lambda: not processes_marked(DOWNLOAD_MARK, mark), GONE_SECONDS + SLACK_SECONDS,
               lambda: "left: " + "; ".join(described(pid) for pid in processes_marked(DOWNLOAD_MARK, mark)))


@pytest.mark.parametrize("case", [case for case in script.CASES if case not in (
    "daemon-after-a-main-thread-download", "thread-under-way-as-the-main-thread-ends")])
def test_a_download_after_the_main_threads_end_hands_over_the_main_threads_frame(
        served, main_threads_frame, mark, tmp_path, case):
    exchange = served
    if case in script.TOLD_TO_END:
        # Held until Python's exit has begun: the jobs still to come leave for
        # the workers then.
        exchange.stalled_symbols.update(script.SYMBOLS)
    process = start_script(case, exchange, tmp_path, mark)
    try:
        if case in script.TOLD_TO_END:
            in_flight(process, exchange)
            ended_as_told(process, tmp_path)
    finally:
        exchange.release.set()
    status, err = ended(process, tmp_path, PROCESS_SECONDS)
    assert status == 0 and TRACEBACK not in err, "status %s, error output:\n%s" % (status, err[-3000:])
    assert (tmp_path / "frame.pkl").exists(), "no frame handed over; error output:\n" + err[-3000:]
    pd.testing.assert_frame_equal(pd.read_pickle(tmp_path / "frame.pkl"), main_threads_frame)
    assert_nothing_left(mark)


def test_a_daemon_download_that_nobody_waits_for_ends_with_the_script(served, mark, tmp_path):
    """The pool's own thread (the main thread started the pool) waits for
    nothing: the exit waits for the symbols under way only, not for every
    one to come."""
    exchange = served
    exchange.stalled_symbols.update(script.SYMBOLS)
    process = start_script("daemon-after-a-main-thread-download", exchange, tmp_path, mark)
    try:
        in_flight(process, exchange)
        ended_as_told(process, tmp_path)
    finally:
        exchange.release.set()
    status, err = ended(process, tmp_path)
    assert status == 0 and TRACEBACK not in err, "status %s, error output:\n%s" % (status, err[-3000:])
    assert len(symbols_asked(exchange)) < len(script.SYMBOLS)
    assert not (tmp_path / "frame.pkl").exists()
    assert_nothing_left(mark)


# Where the download runs as the signal comes: in joblib's pool, started
# before the main thread ended, or in threads, started after.
@pytest.mark.parametrize("signum, case", [
    (signal.SIGINT, "thread-under-way-as-the-main-thread-ends"),
    (signal.SIGINT, "thread-after-the-end"),
    (signal.SIGTERM, "thread-after-the-end"),
], ids=["SIGINT-pool", "SIGINT-threads", "SIGTERM-threads"])
def test_a_signal_ends_a_script_downloading_after_its_main_thread(served, mark, tmp_path, signum, case):
    exchange = served
    exchange.stalled_symbols.update(script.SYMBOLS)
    process = start_script(case, exchange, tmp_path, mark)
    try:
        in_flight(process, exchange)
        if case in script.TOLD_TO_END:
            ended_as_told(process, tmp_path)
        process.send_signal(signum)
        # The exchange still holds every request: a script that waits for
        # its download does not end within the cap.
        status, err = ended(process, tmp_path)
    finally:
        exchange.release.set()
    said = "status %s, error output:\n%s" % (status, err[-3000:])
    # Python's exit reports the press it got while it waited for the threads
    # (it then waits no more); nothing else is said.
    if signum == signal.SIGINT:
        assert status == 0 and err.count(TRACEBACK) == 1 and "KeyboardInterrupt" in err, said
    else:
        assert status == -signum and TRACEBACK not in err, said
    assert not (tmp_path / "frame.pkl").exists()
    assert_nothing_left(mark)
