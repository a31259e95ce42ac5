"""The worker processes of a parallel fit.

The process that fits asks every trial and draws its parameters (see
``runner``); a worker only scores them. At the start of a fit each worker
receives the fit's job once (the factor, or the classifier with its training
set and search bounds) and then runs one trial per message, with the next
trial already queued behind it so that it never waits for the fitting
process. Workers touch no study file.

A worker that dies (killed, out of memory) costs only the trial it was
running: that trial is marked failed, the trials queued behind it go to the
other workers, and a fresh worker takes its place. Workers outlive a fit (the
next fit reuses them) but exit when the fitting process is gone or after a
long idle spell between fits. One whose idle exit comes as the next fit sends
it work says so before it leaves: its trials go to a fresh worker, none is
lost. During a fit a worker waits for its next trial as long as the fitting
process lives: one stopped for a while (Ctrl-Z, a debugger, a suspended
machine) finds its workers, and their results, when it goes on.

A worker logs at the level that the fitting process's package logger has
as the fit starts, sent with the fit's job (``worker_log_level``).

A worker says when it is ready, its start-up imports done. A fit of short
trials (the factor's) does not wait for its workers' start: while none of
them is ready, the fitting process scores the trials itself, as a serial fit
does, and hands them to each worker once it is. Measured by
bench/bench_imports.py: a process's first 2-job fit after a serial one (the
example's order) took 1.61x the serial fit, waiting about a second for its
workers' start; it now takes 0.89x.

Each worker leads a session (and so a process group) of its own, which the
processes it starts join: a joblib pool of its trials' library steps (loky's
workers and resource trackers). Ending a worker ends that group too, however
the worker ends: killed by the fitting process, or leaving when orphaned; its
idle exit and a stop end the pool through joblib's own shutdown at exit.
A killed worker's pool otherwise idled on for joblib's five minutes, reparented
to init. Being out of the terminal's foreground group changes nothing for
Ctrl-C (workers ignore it, the fitting process decides) and keeps the
terminal's job-control stops from a worker writing to it.

A fit that ends by an error or an interrupt kills its workers. Only a worker
that a fit left resting, every reply read, is taken by the next fit: a
second Ctrl-C that cuts the clean-up short leaves workers that may still hold
trials or half a message: the fit's heartbeat thread kills them once the fit
has ended (see ``fit_of_this_process``), and the next fit kills any it finds
first. A reply carries the fit's token, so an earlier fit's reply is never
taken for this fit's. Fits in several threads of the process at once each
take workers of their own: none takes, or kills, a worker that a fit of
another thread is using, even one that died (that fit replaces it).

Hand-written rather than on loky or ``concurrent.futures``, for three needs
that those pools do not meet: a worker that dies breaks the whole pool there
(``TerminatedWorkerError``, ``BrokenProcessPool``) and every running trial
with it, where here it costs one trial; the job goes to each worker once per
fit while the workers are kept from fit to fit (the classifier's joblib batch
pickled its training set with every trial, and an initializer would restart
the pool for each fit); and workers start as fresh interpreters, so a user's
script without a ``__main__`` guard is never run again (multiprocessing's
spawn imports it). Measured by bench/bench_fit.py: the classifier's 4 trials
at 4 jobs went from 1.86x serial (joblib, after a warm-up trial) to 2.92x,
bounded by its longest trial; the factor's 64 trials at 8 jobs reached 6.8x
serial on an otherwise idle machine.
"""

from __future__ import annotations

import collections
import contextlib
import importlib
import multiprocessing.connection
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import uuid

# joblib depends on cloudpickle; it pickles classes of the user's script by value.
import cloudpickle

from tarnwick._common.threads import THREADS_VARIABLE, thread_count, thread_shares
from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._study.file_errors import is_lock_timeout
from tarnwick._study.worker_log_level import JobAtLogLevel

# Trials a worker holds: the one it runs and the next one.
TRIALS_PER_WORKER = 2
# Between fits only: a worker kept for the next fit leaves after this long.
IDLE_EXIT_SECONDS = 300
ORPHAN_CHECK_SECONDS = 0.5
# How long the workers asked to stop get to end their own pools before they are killed.
STOP_GRACE_SECONDS = 10
STOP_POLL_SECONDS = 0.05
# A worker's last word when it leaves by its idle exit: it read nothing since.
IDLE_EXIT = "idle exit"
# A worker's first word, once its start-up imports are done.
READY = "ready"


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


def _end_process_group(leader_pid: int) -> None:
    """Ends the processes of the group that a worker leads, itself included
    unless it handles SIGTERM. SIGTERM rather than SIGKILL: the resource
    trackers of a joblib pool ignore it, outlive the pool's processes and then
    remove the shared memory and semaphores that these left behind. SIGCONT
    lets a stopped member take it."""
    for signum in (signal.SIGTERM, signal.SIGCONT):
        try:
            os.killpg(leader_pid, signum)
        except ProcessLookupError:
            return  # no process left in it


# ---------------------------------------------------------------------------
# In the worker process


def _exit_when_orphaned(parent_pid: int) -> None:
    # A busy worker does not read its pipe: this notices the parent's death.
    while True:
        time.sleep(ORPHAN_CHECK_SECONDS)
        if os.getppid() != parent_pid:
            # A trial may be running, a joblib pool with it: os._exit alone
            # would leave the pool behind. Only a group this worker leads.
            if os.getpgrp() == os.getpid():
                _end_process_group(os.getpid())
            os._exit(0)


def _portable(error: BaseException) -> BaseException:
    text = "".join(traceback.format_exception(error))
    try:
        pickle.loads(pickle.dumps(error))
    except Exception:  # noqa: BLE001 - any error that cannot travel becomes its text
        error = RuntimeError("%s: %s" % (type(error).__name__, error))
    if hasattr(error, "add_note"):
        error.add_note("In the worker process:\n" + text)
    return error


def _worker_main(connection_fd: int, parent_pid: int, imports: tuple = ()) -> None:
    connection = multiprocessing.connection.Connection(connection_fd)
    # The fitting process decides what a Ctrl-C ends, even one sent here
    # (a terminal's does not reach this session); the pool's processes inherit this.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    threading.Thread(target=_exit_when_orphaned, args=(parent_pid,), daemon=True).start()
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
        except BaseException as error:  # noqa: BLE001 - the fitting process judges it
            reply = ("failed", token, trial_id, _portable(error), time.perf_counter() - start)
        try:
            connection.send(reply)
        except (EOFError, OSError):
            return


# ---------------------------------------------------------------------------
# In the fitting process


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
            "from tarnwick._study.workers import _worker_main\n"
            "_worker_main(%d, %d, %r)\n" % (list(sys.path), child_end.fileno(), os.getpid(), tuple(imports))
        )
        with child_end:
            # A session of its own: its group holds what it starts, and only that.
            self.process = subprocess.Popen(
                [sys.executable, "-c", code], pass_fds=(child_end.fileno(),), env=_worker_environment(threads),
                start_new_session=True,
            )
        self.connection = multiprocessing.connection.Connection(parent_end.detach())
        self.threads = threads
        # (trial, trial_id, params) sent and not yet answered, oldest (running) first.
        self.trials = collections.deque()
        # Set once a fit has read all its replies and asked it to rest.
        self.resting = False
        # The fit using it (its FitOfThisProcess), None before any.
        self.claim = None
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
        # Without reaping it, as Popen.poll would: until kill() reaps the
        # worker, its group's id (its pid) cannot pass to anyone else's group.
        if self.process.returncode is not None:
            return False
        if not hasattr(os, "waitid"):  # macOS before Python 3.13: its pool may outlive it
            return self.process.poll() is None
        try:
            return os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:  # reaped already (SIGCHLD ignored): Popen takes it as ended
            return self.process.poll() is None

    def kill(self) -> None:
        """Kills the worker and ends every process it started."""
        if self.process.returncode is None:  # not reaped: the group is still its own
            _end_process_group(self.process.pid)
            self.process.kill()  # should a trial of it handle SIGTERM
        self.process.wait(5)
        self.connection.close()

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
        asked; either way what it started ends. Polled as Popen.wait polls,
        which would reap it before kill() ends its group."""
        ends_at = time.monotonic() + wait_seconds
        while self.is_alive() and time.monotonic() < ends_at:
            time.sleep(STOP_POLL_SECONDS)
        self.kill()


class WorkerPool:
    """Worker processes kept from one parallel fit to the next. A worker is
    claimed by the fit that uses it (its ``FitOfThisProcess``): fits in
    other threads of the process run at the same time, and each takes only
    resting workers and leaves alone those of a fit that has not ended."""

    def __init__(self):
        self.workers = []
        # Fits in several threads, and the heartbeats of ended ones, take,
        # replace and kill workers at once: only under this lock does a worker
        # leave the list, and only where the fit holding it has ended (or it
        # is that fit's own doing).
        self._lock = threading.Lock()

    def _start(self, threads: int, imports: tuple = (), resting=False, claim=None, in_place_of=None) -> Worker:
        """A new worker, listed in the pool (in the place of ``in_place_of``,
        if listed) before a Ctrl-C is let through: one cut off between its
        start and the list waited, unknown to any fit, for its idle exit.
        Called under the pool's lock."""
        with ctrl_c_held():
            worker = Worker(threads, imports)
            worker.resting = resting
            worker.claim = claim
            if in_place_of in self.workers:
                self.workers[self.workers.index(in_place_of)] = worker
            else:
                self.workers.append(worker)
        return worker

    def take(self, n: int, shares: list, claim) -> list:
        """n workers for the fit ``claim``; one started here begins with its
        share of threads. A worker that no fit left resting (its fit ended by
        an error or an interrupt that cut the clean-up short) may still hold
        trials or half a message: it is killed, as is one that is gone; one
        that a fit still at work (of another thread) holds, even one that
        died, stays with that fit, which replaces it."""
        with self._lock:
            for worker in list(self.workers):
                held = not worker.resting and worker.claim is not None and not worker.claim.ended
                if held or (worker.resting and worker.is_alive()):
                    continue
                worker.kill()
                self.workers.remove(worker)
            taken = [worker for worker in self.workers if worker.resting][:n]
            while len(taken) < n:
                taken.append(self._start(shares[len(taken)], claim=claim))
            for worker in taken:
                # Claimed first: one that a Ctrl-C cuts off here still rests.
                worker.claim = claim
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
            return self._start(dead.threads, claim=dead.claim, in_place_of=dead)

    def kill_claimed(self, claim) -> None:
        """Kills the workers of the fit ``claim`` that it did not leave
        resting: run by the fit's end and again after it, whichever of the
        two an interrupt let run."""
        with self._lock:
            # Each leaves the pool once dead: one that an interrupt spares
            # stays in it, not resting, for the next to kill.
            for worker in [worker for worker in self.workers if worker.claim is claim and not worker.resting]:
                worker.kill()
                self.workers.remove(worker)

    def shutdown(self, grace_seconds: float = STOP_GRACE_SECONDS) -> None:
        """Stops every kept worker: all are asked at once, each may end its
        own joblib pool cleanly (one killed leaves that pool idle for joblib's
        five minutes), and one still there after ``grace_seconds`` is killed."""
        for worker in self.workers:
            worker.ask_to_stop()
        ends_at = time.monotonic() + grace_seconds
        for worker in self.workers:
            worker.stop(max(0.0, ends_at - time.monotonic()))
        self.workers = []


POOL = WorkerPool()


class ParallelFitRecord:
    """What the last parallel fit of this process did: its trials, those of
    them scored in the fitting process while no worker was ready, their share
    of the workers' time and the trials lost with a worker."""

    def __init__(self, n_workers: int):
        self.n_workers = n_workers
        self.started = time.perf_counter()
        self.wall_seconds = 0.0
        self.trial_seconds = 0.0
        self.trials = 0
        self.trials_here = 0
        self.lost_trials = 0

    @property
    def busy_share(self) -> float:
        return self.trial_seconds / (self.n_workers * self.wall_seconds) if self.wall_seconds else 0.0


LAST_FIT = None


def run_trials_in_workers(fit, job, n_trials: int, n_workers: int, catch=(), score_here_until_ready=False) -> int:
    """Run ``n_trials`` trials of the fit's study (a ``runner.FitStudy``) on
    ``n_workers`` worker processes.

    Returns the number of trials lost with a worker that died. An error of a
    kind in ``catch`` fails its trial and the fit goes on; the first other
    error ends the fit: the workers are stopped, their trials marked failed,
    and the error raised here.

    ``score_here_until_ready``: a worker gets the job and trials once it is
    ready, and while none is, this process scores the next trial itself, on
    the job's own object as a serial fit does, with its own threads (no
    worker runs a trial then: one that becomes ready during it shares the
    cores for what is left of that trial only). For short trials: a long one
    keeps a worker that becomes ready meanwhile idle to its end. Without it,
    each worker gets its trials as it starts, and runs them once ready."""
    global LAST_FIT
    record = LAST_FIT = ParallelFitRecord(n_workers)
    return _TrialDispatch(fit, job, n_trials, record, catch, score_here_until_ready).run()


class _TrialDispatch:
    """One parallel fit's trials handed to its workers: each worker gets the
    fit's job once, then its trials, one running and one queued behind it;
    their replies are told to the study; a worker that dies or left by its
    idle exit is replaced; while no worker is ready (``score_here_until_ready``)
    this process scores the trials itself. At the end the workers rest for
    the next fit, or, when an error or an interrupt ends the fit, the trials
    they hold are failed and they are killed."""

    def __init__(self, fit, job, n_trials: int, record: ParallelFitRecord, catch, score_here_until_ready: bool):
        # Here, not at the top: a worker process imports this module and never
        # asks or tells a trial.
        from tarnwick._study import runner

        self.runner = runner
        self.fit = fit
        self.job = job
        self.catch = catch
        self.score_here_until_ready = score_here_until_ready
        self.record = record
        self.token = uuid.uuid4().hex
        self.payload = cloudpickle.dumps(JobAtLogLevel(job.for_workers()), protocol=pickle.HIGHEST_PROTOCOL)
        # The workers share this process's threads: a parallel fit uses the
        # cores a serial one would, and never fewer.
        self.shares = thread_shares(thread_count(), record.n_workers)
        self.claim = fit.this_fit
        self.workers = []
        self.to_ask = n_trials
        self.orphaned = collections.deque()  # asked trials whose worker died before running them

    def run(self) -> int:
        claim = self.claim
        # Should a second Ctrl-C cut short the kill at the end, the fit's
        # heartbeat kills what is left once the fit has ended.
        claim.after_end(lambda: POOL.kill_claimed(claim), "KILLING ITS WORKER PROCESSES")
        self.workers = POOL.take(self.record.n_workers, self.shares, claim)
        finished_cleanly = False
        try:
            self._send_the_job_to_those_taking_trials()
            self._dispatch_until_every_trial_is_told()
            finished_cleanly = True
            for worker in self.workers:
                worker.rest()
        finally:
            self.record.wall_seconds = time.perf_counter() - self.record.started
            if not finished_cleanly:
                self._abandon(sys.exc_info()[1])
        return self.record.lost_trials

    # -- the workers

    def _takes_trials(self, worker) -> bool:
        # Nor the job: a worker still starting reads nothing, and a large job
        # would hold this process up until it is ready.
        return worker.ready or not self.score_here_until_ready

    def _send_job(self, worker) -> None:
        worker.load(self.token, self.payload, self.shares[self.workers.index(worker)])

    def _send_job_or_replace(self, worker) -> None:
        try:
            self._send_job(worker)
        except OSError:
            self._replace(worker)  # gone since it was kept, or since it said it was ready: it held nothing

    def _send_the_job_to_those_taking_trials(self) -> None:
        for worker in list(self.workers):
            if self._takes_trials(worker):
                self._send_job_or_replace(worker)

    def _replace(self, worker, left_idle=False) -> None:
        if left_idle:
            # It left before reading this fit's job: none of its trials ran.
            self.orphaned.extendleft(reversed(worker.trials))
        elif worker.trials:
            # Its running trial is lost, the queued ones go to the other workers.
            (trial, _, _), *queued = worker.trials
            self.runner.fail(self.fit, trial)
            self.record.lost_trials += 1
            self.orphaned.extend(queued)
        worker.trials.clear()
        fresh = POOL.replace(worker)
        self.workers[self.workers.index(worker)] = fresh
        if self._takes_trials(fresh):
            self._send_job(fresh)

    def _said_it_is_ready(self, worker) -> None:
        # One that takes trials without being ready (a fit that does not wait
        # for its workers) had the job as it started: never a second time.
        had_the_job = self._takes_trials(worker)
        worker.ready = True
        if not had_the_job:
            self._send_job_or_replace(worker)

    # -- the trials

    def _trials_left(self) -> bool:
        return bool(self.orphaned or self.to_ask)

    def _next_trial(self):
        if self.orphaned:
            return self.orphaned.popleft()
        self.to_ask -= 1
        asked = self.runner.ask_and_draw(self.fit, self.job, self.catch)
        if asked is None:
            return None
        trial, params = asked
        return trial, self.runner.trial_id_of(self.fit, trial), params

    def _score_here(self) -> None:
        asked = self._next_trial()
        if asked is None:
            return
        trial, _, params = asked
        start = time.perf_counter()
        try:
            self.runner.score_here(self.fit, self.job, trial, params, self.catch)
        finally:
            self.record.trial_seconds += time.perf_counter() - start
            self.record.trials += 1
            self.record.trials_here += 1

    def _hand_out_trials(self) -> None:
        # Every worker's running trial first, then the queued ones; near the
        # end a queued trial would wait while other workers idle.
        for depth in range(1, TRIALS_PER_WORKER + 1):
            for worker in self.workers:
                if self._takes_trials(worker) and len(worker.trials) < depth and self._trials_left() and (
                    depth == 1 or self.to_ask >= len(self.workers)
                ):
                    asked = self._next_trial()
                    if asked is None:
                        continue
                    try:
                        worker.send_trial(asked)
                    except OSError:
                        self.orphaned.appendleft(asked)
                        self._replace(worker, worker.said_idle_exit())

    def _dispatch_until_every_trial_is_told(self) -> None:
        while True:
            self._hand_out_trials()
            if not self._trials_left() and not any(worker.trials for worker in self.workers):
                return  # workers still starting are not waited for
            if self._trials_left() and any(self._takes_trials(worker) and not worker.trials for worker in self.workers):
                continue  # a worker was replaced, or a draw failed, before it took its trial
            self._read_replies_or_score_here()

    def _read_replies_or_score_here(self) -> None:
        # Those still starting say when they are ready.
        heard = [worker for worker in self.workers if worker.trials or not self._takes_trials(worker)]
        # While none takes trials, what they said is read, and if nothing,
        # this process scores the next trial itself.
        none_ready = not any(self._takes_trials(worker) for worker in self.workers)
        # A worker that dies closes its end: its connection reads as ended.
        answered = multiprocessing.connection.wait([worker.connection for worker in heard], 0 if none_ready else None)
        if not answered:
            self._score_here()
            return
        for worker in heard:
            if worker.connection in answered:
                self._read_reply(worker)

    def _read_reply(self, worker) -> None:
        try:
            reply = worker.connection.recv()
        except (EOFError, OSError):
            self._replace(worker)
            return
        if reply[0] == READY:
            self._said_it_is_ready(worker)
        elif reply[0] == IDLE_EXIT:
            self._replace(worker, left_idle=True)
        else:
            self._tell(worker, reply)

    def _tell(self, worker, reply) -> None:
        kind, reply_token, trial_id, value_or_error, seconds = reply
        if reply_token != self.token:
            return  # a trial of an earlier fit: never taken for one of this fit
        trial, sent_id, params = worker.trials.popleft()
        if trial_id != sent_id:
            raise RuntimeError(
                "a worker process answered trial id %d where trial id %d was sent to it" % (trial_id, sent_id)
            )
        self.record.trial_seconds += seconds
        self.record.trials += 1
        if kind == "done":
            self.runner.tell(self.fit, trial, value_or_error)
            return
        self.runner.fail(self.fit, trial)
        if not isinstance(value_or_error, self.catch):
            raise value_or_error
        self.runner.report_caught(trial.number, params, value_or_error)

    # -- the end

    def _abandon(self, error) -> None:
        """An error or an interrupt ended the fit: what the workers hold will
        not be told. After a lock timeout each would wait the timeout again:
        they are left to be swept as stale. A second interrupt may cut this
        short: the next fit of the file in this process fails what is left,
        and the fit's heartbeat, once the fit has ended, kills the workers
        left unkilled (none of them is resting)."""
        give_up = is_lock_timeout(error, self.fit.storage.study_file_path)
        for worker in self.workers:
            for trial, _, _ in worker.trials:
                if not give_up:
                    self.runner.fail(self.fit, trial)
            worker.trials.clear()
        for trial, _, _ in self.orphaned:
            if not give_up:
                self.runner.fail(self.fit, trial)
        POOL.kill_claimed(self.claim)
