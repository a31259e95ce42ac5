"""Every process that a Binance download starts ends with the script that
started it, however the script ends, and a script that ends beside a daemon
thread's download says nothing of the download's pool.

The script (``script_ending_beside_a_daemon``) downloads in a daemon thread,
two worker processes, from this test's exchange, which holds every candle
request. It is killed (SIGTERM, SIGKILL) once both workers are inside a
request, or told to end by itself then (returning, sys.exit, raising,
Ctrl-C), the exchange answering once it has said so. Its processes carry a
mark of the test in their environment: once the script has ended none may be
left within ``GONE_SECONDS`` (polled, with slack for a loaded machine). A
killed script's download left its multiprocessing manager (a fork of the
script, holding its output open) and its busy workers for minutes; a script
that ended by itself logged the pool's refusal of the symbols that were
still to come, with a traceback."""

import os
import signal
import subprocess
import sys

import pytest

import loopback_servers
import script_ending_beside_a_daemon as script
from loopback_servers import kline_row
from marked_processes import described, marked_run, processes_marked
from study_processes import PACKAGE_ROOT, TESTS_DIR, wait_until

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the script's processes through /proc")

# A hang guard on each wait for the script, far above its few seconds.
SCRIPT_SECONDS = 120.0
# Every process of the download is gone this long after the script's end;
# polled that long and the slack more, for a loaded machine.
GONE_SECONDS = 10.0
SLACK_SECONDS = 50.0
DOWNLOAD_MARK = "TARNWICK_TEST_DOWNLOAD_MARK"
WORKERS = 2  # the script's n_jobs
DAY_MS = 86_400_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC
STATUS = {"returns": 0, "exits": script.EXIT_STATUS, "raises": 1, "ctrl-c": -signal.SIGINT}
# What the script's own ending writes on standard error: a traceback of its own.
ENDING_REPORTED = {"raises": "RuntimeError: " + script.SCRIPT_ERROR, "ctrl-c": "KeyboardInterrupt"}
TRACEBACK = "Traceback (most recent call last)"


@pytest.fixture
def mark():
    """The mark of the script's processes; those still there as the test ends are killed."""
    with marked_run(DOWNLOAD_MARK) as mark:
        yield mark


@pytest.fixture
def holding_exchange(exchange, monkeypatch):
    """The test's exchange, every symbol of the script served and each candle
    request held until the exchange is released (or closed)."""
    monkeypatch.setattr(loopback_servers, "STALL_SECONDS", 2 * SCRIPT_SECONDS)
    for symbol in script.SYMBOLS:
        exchange.klines[symbol] = [
            kline_row(T0 + day * DAY_MS, 100.0, 101.0, 99.0, 100.0, 1000.0, DAY_MS) for day in range(300)]
    exchange.stalled_symbols.update(script.SYMBOLS)
    return exchange


def symbols_asked(exchange):
    return {query["symbol"] for path, query in list(exchange.requests) if path == "/api/v3/klines"}


def start_script(ending, exchange, folder, mark):
    """The script in its own process, its processes marked, its output in files
    (a process left over may hold them open)."""
    environment = dict(
        os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), TARNWICK_NUM_THREADS="2",
        **{DOWNLOAD_MARK: mark})
    with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
        return subprocess.Popen(
            [sys.executable, script.__file__, "binance-download", ending, exchange.api_url], cwd=folder,
            env=environment, stdin=subprocess.PIPE, stdout=out, stderr=err, text=True)


def in_flight(process, exchange):
    """Waits until both workers are inside a held request (each asks for one
    symbol at a time), so that the download's processes are all there."""
    wait_until(lambda: len(symbols_asked(exchange)) >= WORKERS or process.poll() is not None, SCRIPT_SECONDS)
    assert process.poll() is None, "the script ended before its download was under way"


def ended(process, folder):
    """The script's status, output and error output once it has ended."""
    try:
        status = process.wait(SCRIPT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("the script had not ended after %g s" % SCRIPT_SECONDS) from None
    finally:
        process.stdin.close()
    return status, (folder / "out").read_text(), (folder / "err").read_text()


def assert_nothing_left(mark):
    wait_until(lambda: not processes_marked(DOWNLOAD_MARK, mark), GONE_SECONDS + SLACK_SECONDS,
               lambda: "left: " + "; ".join(described(pid) for pid in processes_marked(DOWNLOAD_MARK, mark)))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_killed_scripts_download_leaves_no_process(holding_exchange, mark, tmp_path, signum):
    process = start_script("returns", holding_exchange, tmp_path, mark)
    in_flight(process, holding_exchange)
    started = [pid for pid in processes_marked(DOWNLOAD_MARK, mark) if pid != process.pid]
    assert len(started) >= WORKERS, "the download's processes: %s" % [described(pid) for pid in started]
    process.send_signal(signum)
    status, _, err = ended(process, tmp_path)
    assert status == -signum, err[-3000:]
    # The exchange still holds the workers' requests.
    assert_nothing_left(mark)


@pytest.mark.parametrize("ending", script.ENDINGS)
def test_a_script_ending_beside_its_download_says_only_its_own_ending(holding_exchange, mark, tmp_path, ending):
    process = start_script(ending, holding_exchange, tmp_path, mark)
    try:
        in_flight(process, holding_exchange)
        process.stdin.write("end\n")
        process.stdin.flush()
        wait_until(lambda: (tmp_path / "out").read_text() or process.poll() is not None, SCRIPT_SECONDS)
    finally:
        holding_exchange.release.set()
    status, out, err = ended(process, tmp_path)
    said = "status %s, error output:\n%s" % (status, err[-3000:])
    assert script.IN_ITS_CALL in out, out + said
    assert status == STATUS[ending], said
    assert err.count(TRACEBACK) == (1 if ending in ENDING_REPORTED else 0), said
    assert ENDING_REPORTED.get(ending, "") in err, said
    assert_nothing_left(mark)
    # The end waited for the symbols under way, not for every one to come.
    assert len(symbols_asked(holding_exchange)) < len(script.SYMBOLS)
