"""A script whose Binance download (two jobs) runs after its main thread's
end, run as its own process: ``python download_after_the_main_thread.py
CASE ADDRESS FRAME``.

CASE (``CASES``) says where the download runs: a thread that is not a daemon
and starts it once the main thread has ended (in a fresh process, or after a
download of the main thread's own); an atexit handler; a thread whose pool
takes its first job just as the main thread ends (held there until then);
a daemon thread, its download under way as the main thread ends, beside a
thread that is not a daemon and waits for its frame, or alone, after a
download of the main thread's own (of ``FIRST_SYMBOL``: that thread started
the pool); a thread that is not a daemon, its download under way as the main
thread ends. The exchange at ADDRESS serves it. The frame downloaded is
pickled to the file FRAME.

In the cases of ``TOLD_TO_END`` the main thread ends once a line comes on
standard input (the test sends it once the exchange has the workers'
requests); every case prints ``EXIT_BEGUN`` as Python's exit begins, from a
hook that runs before joblib's pool is shut."""

import atexit
import datetime
import logging
import os
import queue
import signal
import sys
import threading

# Far above anything waited for here; a hang fails by the test's own cap.
BUDGET_SECONDS = 120.0
# A request the exchange holds is answered once the test releases it; the
# client waits longer than the test ever holds one.
HELD_REQUEST_SECONDS = 3600.0
SYMBOLS = tuple("S%02dUSDT" % number for number in range(20))
FIRST_SYMBOL = "FIRSTUSDT"
START, END = datetime.datetime(2023, 6, 1), datetime.datetime(2025, 1, 1)
N_JOBS = 2
EXIT_BEGUN = "exit begun"
CASES = ("thread-after-the-end", "thread-after-a-main-thread-download", "atexit-handler",
         "pool-taking-its-first-job-as-the-main-thread-ends", "daemon-beside-a-waiting-thread",
         "daemon-after-a-main-thread-download", "thread-under-way-as-the-main-thread-ends")
TOLD_TO_END = ("daemon-beside-a-waiting-thread", "daemon-after-a-main-thread-download",
               "thread-under-way-as-the-main-thread-ends")


def connected(address):
    from binance.client import Client

    from tarnwick.connections import _bounded_http
    from tarnwick.connections.binance.ostrelle import BinanceConnection

    Client.API_URL = address
    Client.REQUEST_TIMEOUT = _bounded_http.REQUEST_DEADLINE_SECONDS = HELD_REQUEST_SECONDS
    return BinanceConnection("key", "secret")


def told_as_the_exit_begins(what):
    """``what()`` as Python's exit begins: threading's exit hooks run in the
    reverse order of their registration, so one registered once a pool has
    started runs before that pool's."""
    threading._register_atexit(what)


def said_as_the_exit_begins():
    told_as_the_exit_begins(lambda: print(EXIT_BEGUN, flush=True))


def held_at_the_pools_first_job(released):
    """The calling thread pauses as loky's pool is handed its first job,
    until ``released`` is set; returns the event set as it pauses."""
    from joblib.externals.loky.process_executor import ProcessPoolExecutor

    paused, submit = threading.Event(), ProcessPoolExecutor.submit.__code__

    def on_call(frame, event, arg):
        if event == "call" and frame.f_code is submit and not paused.is_set():
            paused.set()
            released.wait(BUDGET_SECONDS)
        return None  # no line events

    sys.settrace(on_call)
    return paused


def end_when_told():
    # Read past sys.stdin's lock: a process forked meanwhile copies that
    # lock held, and its child waits on it for good.
    assert os.read(sys.stdin.fileno(), 1), "standard input closed before the word to end"


def main(case, address, frame_path):
    # Python's own Ctrl-C handler, whatever this process inherited.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    logging.getLogger(" ").setLevel(logging.WARNING)
    connection = connected(address)

    def download():
        return connection.get_daily_historical_data_for_cryptocurrencies(list(SYMBOLS), START, END, N_JOBS)

    def download_and_save():
        download().to_pickle(frame_path)

    def after_the_main_thread():
        threading.main_thread().join()
        download_and_save()

    if case == "thread-after-the-end":
        threading.Thread(target=after_the_main_thread).start()
    elif case == "thread-after-a-main-thread-download":
        download()
        threading.Thread(target=after_the_main_thread).start()
    elif case == "atexit-handler":
        atexit.register(download_and_save)
    elif case == "pool-taking-its-first-job-as-the-main-thread-ends":
        exit_begun, pause = threading.Event(), queue.Queue()

        def held_download():
            pause.put(held_at_the_pools_first_job(exit_begun))
            download_and_save()

        threading.Thread(target=held_download).start()
        assert pause.get(timeout=BUDGET_SECONDS).wait(BUDGET_SECONDS), "the pool never got a job"
        told_as_the_exit_begins(exit_begun.set)
    elif case == "daemon-beside-a-waiting-thread":
        frames = queue.Queue()
        threading.Thread(target=lambda: frames.put(download()), daemon=True).start()
        threading.Thread(target=lambda: frames.get(timeout=BUDGET_SECONDS).to_pickle(frame_path)).start()
        end_when_told()
    elif case == "daemon-after-a-main-thread-download":
        connection.get_daily_historical_data_for_cryptocurrencies([FIRST_SYMBOL], START, END, N_JOBS)
        threading.Thread(target=download_and_save, daemon=True).start()
        end_when_told()
    elif case == "thread-under-way-as-the-main-thread-ends":
        threading.Thread(target=download_and_save).start()
        end_when_told()
    else:
        raise ValueError("no case %r" % case)
    said_as_the_exit_begins()


if __name__ == "__main__":
    main(*sys.argv[1:])
