"""What runs in a worker process of a parallel fit. The process that fits
asks every trial and draws its parameters (see ``runner`` and
``trial_dispatch``); a worker only scores them. At the start of a fit each
worker receives the fit's job once (the factor, or the classifier with its
training set and search bounds) and then runs one trial per message, with the
next trial already queued behind it so that it never waits for the fitting
process. Workers touch no study file. A worker's start-up imports this module
and what it is started with (see ``worker_pool.Worker``), nothing of the
fitting process's side.

A worker says when it is ready, its start-up imports done. It logs at the
level that the fitting process's package logger has as the fit starts, sent
with the fit's job (``worker_log_level``).

Workers outlive a fit (the next fit reuses them) but exit when the fitting
process is gone or after a long idle spell between fits. One whose idle exit
comes as the next fit sends it work says so before it leaves: its trials go
to a fresh worker, none is lost. During a fit a worker waits for its next
trial as long as the fitting process lives: one stopped for a while (Ctrl-Z,
a debugger, a suspended machine) finds its workers, and their results, when
it goes on.

Each worker leads a session (and so a process group) of its own, which the
processes it starts join: a joblib pool of its trials' library steps (loky's
workers and resource trackers). However it ends it leaves through Python's
own exit, where joblib's exit hooks end that pool and unregister the
semaphores and temporary folders it made: its pool's resource tracker,
which outlives it, lists any left as leaked on the fitting process's
standard error. So a worker is not killed but asked to end (SIGTERM):
``EndAsked`` unwinds its trial, and a joblib ``Parallel`` under way aborts
its pool. One left orphaned asks itself. Only a worker still there after
``END_GRACE_SECONDS`` (stuck in a library's C code) has its group ended.
Workers ignore Ctrl-C: the fitting process decides what it ends.
"""

from __future__ import annotations

import contextlib
import importlib
import multiprocessing.connection
import os
import pickle
import signal
import threading
import time
import traceback

from tarnwick._common.orphan_exit import watch_parent
from tarnwick._common.threads import THREADS_VARIABLE
from tarnwick._study.process_group import end_process_group

# Between fits only: a worker kept for the next fit leaves after this long.
IDLE_EXIT_SECONDS = 300
# A worker's last word when it leaves by its idle exit: it read nothing since.
IDLE_EXIT = "idle exit"
# A worker's first word, once its start-up imports are done.
READY = "ready"
# How long a worker asked to end, or orphaned, has to end its joblib pool
# through Python's exit before its process group is ended.
END_GRACE_SECONDS = 10


class EndAsked(BaseException):
    """SIGTERM in a worker: end now, in the middle of a trial too. No trial
    error (a BaseException, as KeyboardInterrupt is, which joblib's
    ``Parallel`` aborts its pool on): it ends the worker."""


_leaving = False


def _end_asked(signum, frame) -> None:
    # Raised once, and never once the worker leaves: its exit, joblib's
    # hooks among it, runs uncut.
    global _leaving
    if _leaving:
        return
    _leaving = True
    raise EndAsked()


def _take_no_more_end_asks() -> None:
    global _leaving
    _leaving = True
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


class DrawnTrial:
    """What a worker's run sees of a trial: its id, number and the parameters
    that the fitting process drew for it."""

    def __init__(self, trial_id: int, number: int, params: dict):
        self._trial_id = trial_id
        self.number = number
        self.params = params

    def _drawn(self, name):
        try:
            return self.params[name]
        except KeyError:
            raise KeyError(
                "the parameter %r was not drawn when trial %d was asked: a worker trial can "
                "only use the parameters of the fit's search space" % (name, self.number)
            ) from None

    def suggest_int(self, name, low=None, high=None, step=1, log=False):
        return self._drawn(name)

    def suggest_float(self, name, low=None, high=None, *, step=None, log=False):
        return self._drawn(name)

    def suggest_categorical(self, name, choices=None):
        return self._drawn(name)


def _end_own_group() -> None:
    # Orphaned: a trial may be running, a joblib pool with it, which the
    # worker's exit alone would leave behind. Only a group this worker leads.
    if os.getpgrp() == os.getpid():
        end_process_group(os.getpid())


def _leave_orphaned() -> None:
    """Run by the orphan watch, which ends the process once this returns:
    the main thread is asked to end as the fitting process would ask it
    (nothing happens if it is leaving already), and the process normally
    ends by Python's exit during the grace; a main thread stuck in C code
    longer has its group ended."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
    time.sleep(END_GRACE_SECONDS)
    _end_own_group()


def _portable(error: BaseException) -> BaseException:
    text = "".join(traceback.format_exception(error))
    try:
        pickle.loads(pickle.dumps(error))
    except Exception:  # noqa: BLE001 - any error that cannot travel becomes its text
        error = RuntimeError("%s: %s" % (type(error).__name__, error))
    if hasattr(error, "add_note"):
        error.add_note("In the worker process:\n" + text)
    return error


def worker_main(connection_fd: int, parent_pid: int, imports: tuple = ()) -> None:
    """The worker's life: its start-up imports, then the fits' jobs and
    trials read from ``connection_fd`` until it is asked to stop, its idle
    exit comes, it is asked to end (SIGTERM), or the fitting process
    ``parent_pid`` is gone; then Python's exit ends its joblib pool."""
    try:
        try:
            signal.signal(signal.SIGTERM, _end_asked)
            _serve(connection_fd, parent_pid, imports)
        finally:
            _take_no_more_end_asks()
    except EndAsked:  # here, or in the clean-up above before it took effect
        pass


def _serve(connection_fd: int, parent_pid: int, imports: tuple) -> None:
    connection = multiprocessing.connection.Connection(connection_fd)
    # The fitting process decides what a Ctrl-C ends, even one sent here
    # (a terminal's does not reach this session); the pool's processes inherit this.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    watch_parent(parent_pid, _leave_orphaned)
    for module in imports:
        # Before the job comes, while the fitting process sets its fit up. One
        # that fails here fails again, reported, where the job needs it.
        with contextlib.suppress(Exception):
            importlib.import_module(module)
    try:
        connection.send((READY,))
    except (EOFError, OSError):
        return
    job, load_error, token = None, None, None
    in_a_fit = False
    while True:
        try:
            # In a fit, the replies this worker sent may wait unread in its
            # connection while the fitting process is stopped: leaving then
            # would lose them. The orphan check sees the fitting process die.
            if not connection.poll(None if in_a_fit else IDLE_EXIT_SECONDS):
                # A fit may have sent work meanwhile: it gives it to another worker.
                connection.send((IDLE_EXIT,))
                return
            message = connection.recv()
        except (EOFError, OSError):
            return
        if message[0] == "stop":
            return
        if message[0] == "rest":
            in_a_fit = False
            continue
        if message[0] == "job":
            in_a_fit = True
            job, load_error, token = None, None, message[4]
            try:
                # This worker's share of the fit's threads, read by every engine call.
                os.environ[THREADS_VARIABLE] = str(message[3])
                os.chdir(message[2])
                job = pickle.loads(message[1])
            except EndAsked:
                raise
            except BaseException as error:  # noqa: BLE001 - reported with the first trial
                load_error = error
            continue
        _, trial_id, number, params = message
        start = time.perf_counter()
        try:
            if job is None:
                raise load_error
            value = job.run(DrawnTrial(trial_id, number, params))
            reply = ("done", token, trial_id, value, time.perf_counter() - start)
        except EndAsked:
            raise
        except BaseException as error:  # noqa: BLE001 - the fitting process judges it
            reply = ("failed", token, trial_id, _portable(error), time.perf_counter() - start)
        try:
            connection.send(reply)
        except (EOFError, OSError):
            return
