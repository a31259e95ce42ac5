"""A script ends with its own exit status while a daemon thread works in the
package: a fit, serial or parallel, backtests, a live loop, predictions, a
download. The usual way to keep a background job from holding a script open
is a daemon thread; its main thread then returns, calls sys.exit, raises or
gets a Ctrl-C.

At the interpreter's end CPython 3.11 ends a daemon thread that takes the GIL
back with pthread_exit, which unwinds its stack: where the engine took the GIL
back in a destructor (after a walk), the process died with "terminate called
without an active exception" and SIGABRT, the script's status lost. The
window is timing-dependent: each script's main thread ends as its daemon
thread enters a long walk, in several rounds at once (children of this
process, see ``script_ending_beside_a_daemon``). A daemon thread that
asks an entry classifier from inside a walk is held in the ask until the
interpreter finalizes, and then takes the GIL back inside the engine's call
to Python. A download's main thread ends while the test's server holds its
first requests; the server answers them once the script has said so. No
worker process of a parallel fit or a download outlives its script."""

import concurrent.futures
import os
import queue
import signal
import subprocess
import sys
import threading

import pytest

import loopback_servers
import script_ending_beside_a_daemon as script
from loopback_servers import DrippingProxy, ExchangeServer, PageServer, kline_row, serving
from marked_processes import described, marked_run, processes_marked
from study_processes import PACKAGE_ROOT, TESTS_DIR, ended_within, wait_until
from yfinance_loopback import DEAD_PROXY, PROXY_VARIABLES

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc"), reason="finds the scripts' processes through /proc")

# One cap on each script, far above its few seconds of start-up and end.
SCRIPT_SECONDS = 240.0
# Rounds of each pairing, run at once: the engine, unmended, aborted in each
# of 72 rounds so placed. A download's server holds it to the end: one.
ROUNDS = 2
DOWNLOAD_ROUNDS = 1
# A worker process that outlives its script goes within this.
LEFTOVER_SECONDS = 60.0
SCRIPT_MARK = "TARNWICK_TEST_SCRIPT_MARK"
# An uncaught KeyboardInterrupt ends Python by its own SIGINT (a shell shows 130).
EXPECTED_STATUS = {"returns": 0, "exits": script.EXIT_STATUS, "raises": 1, "ctrl-c": -signal.SIGINT}
# What the script's ending writes on standard error; Python's traceback of it.
ENDING_REPORTED = {"raises": "RuntimeError: " + script.SCRIPT_ERROR, "ctrl-c": "KeyboardInterrupt"}
# How a process that the C++ runtime or Python itself ended says so.
CRASH_WORDS = ("terminate called", "exception not rethrown", "Fatal Python error")
DAY_MS = 86_400_000
T0 = 1_704_067_200_000  # 2024-01-01 00:00 UTC
SP500_PAGE = ("<html><body><table><tr><th>Symbol</th><th>Name</th></tr>%s</table></body></html>" % "".join(
    "<tr><td>T%d\n</td><td>Co</td></tr>" % number for number in range(3)))


@pytest.fixture
def script_mark():
    """The mark of the script's processes; those still there as the test ends are killed."""
    with marked_run(SCRIPT_MARK) as mark:
        yield mark


def start_script(work, ending, cwd, mark, address=None):
    """The script in its own process, its processes marked; worker processes
    share two cores, and a request for anywhere but loopback goes to a closed
    port."""
    environment = dict(
        os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]), TARNWICK_NUM_THREADS="2",
        NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost",
        **dict.fromkeys(PROXY_VARIABLES, DEAD_PROXY), **{SCRIPT_MARK: mark})
    return subprocess.Popen(
        [sys.executable, script.__file__, work, ending, *([address] if address else [])], cwd=cwd, env=environment,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def ended(process):
    """(status, output, error output) of the script once it has ended."""
    return ended_within(process, SCRIPT_SECONDS)


def assert_ended_as_the_script_says(ending, outcome):
    status, out, err = outcome
    said = "status %s, error output:\n%s" % (status, err[-3000:])
    assert not any(word in err for word in CRASH_WORDS), said
    assert status == EXPECTED_STATUS[ending], said
    # Its daemon thread was still in the call as the main thread ended.
    assert script.IN_ITS_CALL in out, out[-3000:] + said
    assert ENDING_REPORTED.get(ending, "") in err, err[-3000:]


def assert_no_process_outlives_it(mark):
    # Its parallel fit's or download's worker processes, and what they started.
    wait_until(lambda: not processes_marked(SCRIPT_MARK, mark), LEFTOVER_SECONDS,
               lambda: "; ".join(described(pid) for pid in processes_marked(SCRIPT_MARK, mark)))


def in_rounds(rounds, run_round, tmp_path):
    """``run_round(folder)`` in folders of its own, all at once; each outcome."""
    folders = [tmp_path / ("round-%d" % number) for number in range(rounds)]
    for folder in folders:
        folder.mkdir()
    with concurrent.futures.ThreadPoolExecutor(rounds) as rounds_at_once:
        return list(rounds_at_once.map(run_round, folders))


@pytest.mark.parametrize("ending", script.ENDINGS)
@pytest.mark.parametrize("work", list(script.ENGINE_WORKS))
def test_a_script_ends_with_its_status_while_its_daemon_thread_walks(tmp_path, script_mark, work, ending):
    outcomes = in_rounds(ROUNDS, lambda folder: ended(start_script(work, ending, folder, script_mark)), tmp_path)
    for outcome in outcomes:
        assert_ended_as_the_script_says(ending, outcome)
    assert_no_process_outlives_it(script_mark)


def first_line(process):
    """The script's first line of output, waited for within the cap."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(process.stdout.readline()), daemon=True).start()
    try:
        return lines.get(timeout=SCRIPT_SECONDS)
    except queue.Empty:
        raise AssertionError("the script wrote nothing for %g s" % SCRIPT_SECONDS) from None


def download_ended(process, asked, server):
    """The script told to end once ``asked()`` holds (its daemon thread's
    download then waits for the server); the server answers once the script
    has said that the download was still running."""
    said = ""
    try:
        # One that ended before its download says why below.
        wait_until(lambda: asked() or process.poll() is not None, SCRIPT_SECONDS)
        if process.poll() is None:
            process.stdin.write("end\n")
            process.stdin.flush()
            said = first_line(process)
    finally:
        server.release.set()
    status, out, err = ended(process)
    return status, said + out, err


@pytest.fixture
def held_requests(monkeypatch):
    """Servers of the test hold their stalled or dripped answers until released."""
    monkeypatch.setattr(loopback_servers, "STALL_SECONDS", SCRIPT_SECONDS)
    monkeypatch.setattr(loopback_servers, "HEADER_DRIP_SECONDS", SCRIPT_SECONDS)


def yahoo_download_ended(ending, folder, mark):
    with serving(PageServer()) as pages, serving(DrippingProxy()) as proxy:
        pages.pages["/wiki/List_of_S%26P_500_companies"] = (200, SP500_PAGE)
        process = start_script("yahoo-download", ending, folder, mark, pages.base_url + "," + proxy.base_url)
        return download_ended(process, proxy.asked.is_set, proxy)


def binance_download_ended(ending, folder, mark):
    with serving(ExchangeServer()) as exchange:
        for symbol in script.SYMBOLS:
            exchange.klines[symbol] = [
                kline_row(T0 + day * DAY_MS, 100.0, 101.0, 99.0, 100.0, 1000.0, DAY_MS) for day in range(300)]
        exchange.stalled_symbols.update(script.SYMBOLS)
        process = start_script("binance-download", ending, folder, mark, exchange.api_url)
        return download_ended(process, lambda: any(path == "/api/v3/klines" for path, _ in exchange.requests),
                              exchange)


@pytest.mark.usefixtures("held_requests")
@pytest.mark.parametrize("ending", script.ENDINGS)
@pytest.mark.parametrize("download", [yahoo_download_ended, binance_download_ended], ids=["yahoo", "binance"])
def test_a_script_ends_with_its_status_while_its_daemon_thread_downloads(
        tmp_path, script_mark, download, ending):
    outcomes = in_rounds(DOWNLOAD_ROUNDS, lambda folder: download(ending, folder, script_mark), tmp_path)
    for outcome in outcomes:
        assert_ended_as_the_script_says(ending, outcome)
    assert_no_process_outlives_it(script_mark)
