"""Where the symbols of a candle download run: joblib's process pool, or
threads of the calling process once the script's main thread has ended.

Python runs a script's threads that are not daemons, and its atexit
handlers, after its main thread's end (a ``threading.Timer`` that downloads
every hour), and joblib's pool cannot start there: loky registers an exit
hook as its first pool starts, refused once Python's exit has begun, and a
pool started earlier refuses new jobs once that exit has shut it. There the
symbols run in threads of the calling process (joblib's threading backend),
each job on its own copy of the connection as in a worker process, each
symbol under its own deadline (a thread's own: ``overall_deadline``): the
same tables. A pool that refuses the jobs as the call hands them over (the
main thread ended meanwhile) gives way to threads too.

A pool under way as the main thread ends runs every job it holds (Python's
exit waits for it), except the jobs of a daemon thread's call that nobody is
left to receive (``_SymbolJob``). One still under way once Python's exit
runs its atexit handlers has nobody left to receive it either (a Ctrl-C cut
the exit's wait for the threads): its workers are ended there, or the exit
would wait for their requests (multiprocessing joins its child processes).
"""

import atexit
import copy
import functools
import multiprocessing.util  # noqa: F401  (its exit hook, which joins the workers, must run after ours)
import threading

from joblib import Parallel, delayed, effective_n_jobs

from tarnwick._common import python_exit

try:
    from joblib.externals.loky.process_executor import _ExecutorManagerThread
except ImportError:  # a joblib without it: no thread is taken for the pool's own
    _ExecutorManagerThread = ()

# Process pools' calls under way, and those ended as Python's exit ran its
# atexit handlers.
_in_pools = set()
_ended_at_exit = set()


def symbol_tables(connection, cryptocurrencies, index, binance_interval, start_str, end_str):
    """What the connection's single-symbol step stores, returned."""
    tables = {}
    getattr(connection, "__single_job__get_historical_data_for_single_currency")(
        tables, cryptocurrencies, index, binance_interval, start_str, end_str
    )
    return tables


def _symbol_tables_on_a_copy(connection, *arguments):
    # Rebuilt from its key and secret (its __reduce__), with a client of its own.
    return symbol_tables(copy.copy(connection), *arguments)


def _skipped():
    return None


def _awaited(caller) -> bool:
    # A pool's thread that is not a daemon lives for its jobs: it receives nothing.
    return python_exit.result_awaited(caller, lambda thread: isinstance(thread, _ExecutorManagerThread))


class _SymbolJob:
    """One symbol's job, returning its tables.

    Every job goes to joblib's pool as the call starts (``pre_dispatch="all"``):
    one handed to it later, from the pool's thread as a job ends, is refused
    once Python's exit has shut the pool, and that thread logs the refusal
    with a traceback while the call waits for good. The exit lets the pool run
    every job it holds; but a job is pickled, in the calling process, only as
    it leaves for a worker (a few ahead of them), and one leaving once the
    exit has begun for a daemon thread's call, with no thread that is not a
    daemon left to receive it, is skipped: it returns None at once, so that
    the process's end waits for the symbols under way only."""

    def __init__(self, caller, *arguments):
        self.caller = caller
        self.arguments = arguments

    def __call__(self):  # n_jobs=1: in the calling thread, on its connection
        return symbol_tables(*self.arguments)

    def __reduce__(self):
        if not _awaited(self.caller):
            return (functools.partial, (_skipped,))
        return (functools.partial, (symbol_tables, *self.arguments))


def _in_a_pool(caller, arguments_per_symbol, n_jobs, initializer, initargs):
    parallel = Parallel(n_jobs=n_jobs, pre_dispatch="all", initializer=initializer, initargs=initargs)
    _in_pools.add(parallel)
    try:
        stored = parallel(delayed(_SymbolJob(caller, *arguments))() for arguments in arguments_per_symbol)
    except BaseException:
        if parallel in _ended_at_exit:
            _wait_for_the_process_end()
        raise
    finally:
        _in_pools.discard(parallel)
    if any(tables is None for tables in stored):
        # Jobs skipped as the process ends: part of a download is never
        # handed back.
        _wait_for_the_process_end()
    return stored


def _in_threads(arguments_per_symbol, n_jobs):
    return Parallel(n_jobs=n_jobs, backend="threading", pre_dispatch="all")(
        delayed(_symbol_tables_on_a_copy)(*arguments) for arguments in arguments_per_symbol)


def tables_of_each_symbol(arguments_per_symbol, n_jobs, initializer, initargs):
    """``symbol_tables(*arguments)`` for each of ``arguments_per_symbol``, in
    their order: in joblib's process pool of ``n_jobs`` workers, each started
    with ``initializer(*initargs)``; once the script's main thread has ended,
    in as many threads."""
    caller = threading.current_thread()
    if effective_n_jobs(n_jobs) > 1 and python_exit.exit_begun():
        return _in_threads(arguments_per_symbol, n_jobs)
    try:
        return _in_a_pool(caller, arguments_per_symbol, n_jobs, initializer, initargs)
    except RuntimeError:
        # "can't register atexit after shutdown", "cannot schedule new
        # futures after interpreter shutdown": the main thread ended as the
        # pool was handed the jobs (joblib ended the pool then).
        if not python_exit.exit_begun():
            raise
    return _in_threads(arguments_per_symbol, n_jobs)


def _wait_for_the_process_end():
    """A call nobody receives waits to be ended with the process, without a
    word (Python's exit ends it with its thread)."""
    threading.Event().wait()


@atexit.register
def _end_pools_nobody_waits_for():
    for parallel in list(_in_pools):
        _ended_at_exit.add(parallel)
        # joblib's own abort (a private name): its workers killed, its jobs refused.
        abort = getattr(parallel, "_abort", None)
        if abort is not None:
            abort()
