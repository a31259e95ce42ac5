"""The worker processes of parallel fits, as the fitting process keeps them
from one fit to the next (what runs in them: ``worker_process``; how a fit
hands them its trials: ``trial_dispatch``).

Each worker leads a session (and so a process group) of its own, which the
processes it starts join: a joblib pool of its trials' library steps (loky's
workers and resource trackers). A worker that this process ends is asked
first (SIGTERM, see ``worker_process``) and leaves through Python's exit,
where joblib's own hooks end its pool and what the pool made: killed, it
left them to its pool's resource tracker, which listed them as leaked on
standard error. One still there after ``END_GRACE_SECONDS`` is killed with
its whole group, as is one that died: a killed worker's pool otherwise idled
on for joblib's five minutes, reparented to init. The group is signalled
only while the worker is this process's unreaped child (``worker_child``):
one reaped elsewhere leaves its pool to end by itself. Being out of the
terminal's foreground group changes nothing for Ctrl-C (workers ignore it,
the fitting process decides) and keeps the terminal's job-control stops
from a worker writing to it.

A fit that ends by an error or an interrupt kills its workers. Only a worker
that a fit left resting, every reply read, is taken by the next fit: a
second Ctrl-C that cuts the clean-up short leaves workers that may still hold
trials or half a message: the fit's heartbeat thread kills them once the fit
has ended (see ``fit_of_this_process``), and the next fit kills any it finds
first. Fits in several threads of the process at once each take workers of
their own: none takes, or kills, a worker that a fit of another thread is
using, even one that died (that fit replaces it).

Hand-written rather than on loky or ``concurrent.futures``, for three needs
that those pools do not meet: a worker that dies breaks the whole pool there
(``TerminatedWorkerError``, ``BrokenProcessPool``) and every running trial
with it, where here it costs one trial; the job goes to each worker once per
fit while the workers are kept from fit to fit (the classifier's joblib batch
pickled its training set with every trial, and an initializer would restart
the pool for each fit); and workers start as fresh interpreters, so a user's
script without a ``__main__`` guard is never run again (multiprocessing's
spawn imports it). Measured by bench/bench_fit.py against joblib: see
docs/benchmarks.md.
"""

from __future__ import annotations

import collections
import contextlib
import multiprocessing.connection
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.threads import THREADS_VARIABLE, thread_count, thread_shares
from tarnwick._study.process_group import end_process_group
from tarnwick._study.worker_child import WorkerChild
from tarnwick._study.worker_process import END_GRACE_SECONDS, IDLE_EXIT

# How long the workers asked to stop get to end their own pools before they are killed.
STOP_GRACE_SECONDS = 10
STOP_POLL_SECONDS = 0.05

# Thread pools of the numeric libraries: the workers share the cores. The
# engine and scikit-learn's own parallel steps use the worker's share of the
# fit's threads (TARNWICK_NUM_THREADS, set again with each fit's job).
_THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
                     "NUMEXPR_NUM_THREADS")


def _worker_environment(threads: int) -> dict:
    environment = dict(os.environ)
    for name in _THREAD_VARIABLES:
        environment.setdefault(name, str(threads))
    environment[THREADS_VARIABLE] = str(threads)
    return environment


class Worker:
    """A worker process started as a fresh interpreter: unlike multiprocessing's
    spawn it never imports the user's script, guarded by __main__ or not.
    It imports the modules ``imports`` names as soon as it starts."""

    def __init__(self, threads: int = 1, imports: tuple = ()):
        parent_end, child_end = socket.socketpair()
        code = (
            "import sys; sys.path[:0] = %r\n"
            "from tarnwick._study.worker_process import worker_main\n"
            "worker_main(%d, %d, %r)\n" % (list(sys.path), child_end.fileno(), os.getpid(), tuple(imports))
        )
        with child_end:
            # A session of its own: its group holds what it starts, and only that.
            self.process = subprocess.Popen(
                [sys.executable, "-c", code], pass_fds=(child_end.fileno(),), env=_worker_environment(threads),
                start_new_session=True,
            )
        self.child = WorkerChild(self.process)
        self.connection = multiprocessing.connection.Connection(parent_end.detach())
        self.threads = threads
        # (trial, trial_id, params) sent and not yet answered, oldest (running) first.
        self.trials = collections.deque()
        # Set once a fit has read all its replies and asked it to rest.
        self.resting = False
        # The fit using it (its FitOfThisProcess), None before any.
        self.fit = None
        # Set once a fit has read its word that it is ready (it said so once).
        self.ready = False

    def load(self, token, payload: bytes, threads: int) -> None:
        """The fit's job, with this worker's share of the fit's threads (a
        worker kept from an earlier fit may have had another). Sent once per
        fit: the fit knows when a worker has it."""
        self.threads = threads  # its replacement's share, if this send fails
        # A worker kept from an earlier fit may have started elsewhere.
        self.connection.send(("job", payload, os.getcwd(), threads, token))

    def send_trial(self, asked) -> None:
        trial, trial_id, params = asked
        self.connection.send(("trial", trial_id, trial.number, params))
        self.trials.append(asked)

    def is_alive(self) -> bool:
        # Without reaping it, as Popen.poll would: while it is this process's
        # unreaped child, its group's id (its pid) is its own.
        return self.child.is_running()

    def ask_to_end(self) -> None:
        """Asks the worker to end now, in the middle of a trial too: it ends
        its joblib pool as it leaves. Continued first, should it be stopped."""
        self.child.send_signal(signal.SIGCONT)
        self.child.send_signal(signal.SIGTERM)

    def kill(self, grace_seconds: float = END_GRACE_SECONDS) -> None:
        """Ends the worker and every process it started: asked to end, it
        has ``grace_seconds`` to do so by itself, then what is left of its
        group is ended, the worker killed (at once with no grace). Each
        signal is sent only while the worker is this process's unreaped
        child; one reaped elsewhere is left with what it started (see
        ``worker_child``)."""
        if grace_seconds > 0:
            ends_at = time.monotonic() + grace_seconds
            if self.is_alive():
                self.ask_to_end()
            self._wait_for_end(ends_at)
        end_process_group(self.process.pid, self.child.is_unreaped)
        self.child.send_signal(signal.SIGKILL)  # should it have outlasted the grace
        self.process.wait(5)
        self.child.close()
        self.connection.close()

    def _wait_for_end(self, ends_at: float) -> None:
        # Polled as Popen.wait polls, which would reap it before its group is ended.
        while self.is_alive() and time.monotonic() < ends_at:
            time.sleep(STOP_POLL_SECONDS)

    def rest(self) -> None:
        """The fit is over: from now on the worker may leave when idle long."""
        try:
            self.connection.send(("rest",))
        except OSError:
            return  # gone: the next fit replaces it
        self.resting = True

    def said_idle_exit(self) -> bool:
        """After a send to the worker failed: whether it had left by its idle
        exit, which it says before it closes its end (its word that it was
        ready may come first)."""
        try:
            while self.connection.poll(0):
                if self.connection.recv()[0] == IDLE_EXIT:
                    return True
        except (EOFError, OSError):
            pass
        return False

    def ask_to_stop(self) -> None:
        try:
            self.connection.send(("stop",))
        except (OSError, EOFError):
            pass  # gone already

    def stop(self, wait_seconds: float) -> None:
        """Kills the worker unless it exits within ``wait_seconds`` of being
        asked (a busy one is asked again, to end now); either way what it
        started ends."""
        self.kill(wait_seconds)


def _asked_to_end(workers) -> float:
    """Asks each of ``workers`` to end, all at once, and returns when their
    shared grace ends: one that needs all of it holds up no other's end."""
    for worker in workers:
        if worker.is_alive():
            worker.ask_to_end()
    return time.monotonic() + END_GRACE_SECONDS


def _seconds_left(ends_at: float) -> float:
    return max(0.0, ends_at - time.monotonic())


class WorkerPool:
    """Worker processes kept from one parallel fit to the next. A worker is
    held by the fit that uses it (its ``FitOfThisProcess``): fits in other
    threads of the process run at the same time, and each takes only
    resting workers and leaves alone those of a fit that has not ended."""

    def __init__(self):
        self.workers = []
        # Fits in several threads, and the heartbeats of ended ones, take,
        # replace and kill workers at once: only under this lock does a worker
        # leave the list, and only where the fit holding it has ended (or it
        # is that fit's own doing).
        self._lock = threading.Lock()

    def _start(self, threads: int, imports: tuple = (), resting=False, fit=None, in_place_of=None) -> Worker:
        """A new worker, listed in the pool (in the place of ``in_place_of``,
        if listed) before a Ctrl-C is let through: one cut off between its
        start and the list waited, unknown to any fit, for its idle exit.
        Called under the pool's lock."""
        with ctrl_c_held():
            worker = Worker(threads, imports)
            worker.resting = resting
            worker.fit = fit
            if in_place_of in self.workers:
                self.workers[self.workers.index(in_place_of)] = worker
            else:
                self.workers.append(worker)
        return worker

    def take(self, n: int, shares: list, fit) -> list:
        """n workers for ``fit`` (its FitOfThisProcess); one started here
        begins with its share of threads. A worker that no fit left resting
        (its fit ended by an error or an interrupt that cut the clean-up
        short) may still hold trials or half a message: it is killed, as is
        one that is gone; one that a fit still at work (of another thread)
        holds, even one that died, stays with that fit, which replaces it."""
        with self._lock:
            left = []
            for worker in self.workers:
                held = not worker.resting and worker.fit is not None and not worker.fit.ended
                if not held and not (worker.resting and worker.is_alive()):
                    left.append(worker)
            ends_at = _asked_to_end(left)
            for worker in left:
                worker.kill(_seconds_left(ends_at))
                self.workers.remove(worker)
            taken = [worker for worker in self.workers if worker.resting][:n]
            while len(taken) < n:
                taken.append(self._start(shares[len(taken)], fit=fit))
            for worker in taken:
                # Held first: one that a Ctrl-C cuts off here still rests.
                worker.fit = fit
                worker.resting = False
            return taken

    def start_resting(self, n: int, imports: tuple) -> None:
        """Workers for a parallel fit of ``n`` workers about to begin, started
        before it opens its study so that their start and their imports
        (``imports``: what its trials need) overlap that set-up. Each rests,
        nothing sent to it, until ``take`` hands it to a fit; the resting
        workers that are there already count."""
        shares = thread_shares(thread_count(), n)
        with self._lock:
            resting = sum(1 for worker in self.workers if worker.resting and worker.is_alive())
            for threads in shares[resting:]:
                self._start(threads, imports, resting=True)

    def replace(self, dead: Worker) -> Worker:
        with self._lock:
            dead.kill()
            return self._start(dead.threads, fit=dead.fit, in_place_of=dead)

    def kill_claimed(self, fit) -> None:
        """Kills the workers of ``fit`` (its FitOfThisProcess) that it did
        not leave resting: run by the fit's end and again after it, whichever
        of the two an interrupt let run. Each one's kill is tried; should
        some fail, the first error is raised once all were tried, with a note
        naming every worker whose kill failed."""
        with self._lock:
            failed, first_error = [], None
            claimed = [worker for worker in self.workers if worker.fit is fit and not worker.resting]
            ends_at = _asked_to_end(claimed)
            # Each leaves the pool once dead: one that an error or an
            # interrupt spares stays in it, not resting, for the next to kill.
            for worker in claimed:
                try:
                    worker.kill(_seconds_left(ends_at))
                except Exception as error:  # noqa: BLE001 - raised once the others were tried
                    failed.append("%d (%s)" % (worker.process.pid, type(error).__name__))
                    first_error = first_error or error
                    continue
                self.workers.remove(worker)
            if first_error is not None:
                first_error.add_note(
                    "THE WORKER PROCESSES WHOSE KILL FAILED, LEFT FOR THE NEXT PARALLEL FIT OF THIS PROCESS "
                    "TO KILL: " + ", ".join(failed)
                )
                raise first_error

    def shutdown(self, grace_seconds: float = STOP_GRACE_SECONDS) -> None:
        """Stops every kept worker: all are asked at once, each ends its own
        joblib pool cleanly, and one still there after ``grace_seconds`` is
        killed with what it started."""
        for worker in self.workers:
            worker.ask_to_stop()
        ends_at = time.monotonic() + grace_seconds
        for worker in self.workers:
            worker.stop(max(0.0, ends_at - time.monotonic()))
        self.workers = []


POOL = WorkerPool()


def _forget_workers_in_forked_child() -> None:
    """A forked child has no worker: the pool's are the parent's children,
    their sockets and pidfds shared with it. A fit of the child took them
    for its own, and killed those it found reaped (through the shared pidfd:
    the parent's worker). Each is forgotten without a word or a signal, the
    child's copies of its descriptors closed, and the lock made anew: a
    thread of the parent may have held it, starting or killing a worker (for
    seconds, so a fork does not wait for it)."""
    workers, POOL.workers = POOL.workers, []
    POOL._lock = threading.Lock()
    for worker in workers:
        # Not this process's child: no wait of its Popen may ask for it.
        worker.process.returncode = 0
        worker.child.close()
        with contextlib.suppress(OSError):
            worker.connection.close()


os.register_at_fork(after_in_child=_forget_workers_in_forked_child)
