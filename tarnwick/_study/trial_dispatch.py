"""A parallel fit's trials handed to its workers. The process that fits asks
every trial and draws its parameters (see ``runner``); a worker only scores
them (``worker_process``). Each worker gets the fit's job once, then its
trials, one running and one queued behind it so that it never waits for this
process.

A worker that dies (killed, out of memory) costs only the trial it was
running: that trial is marked failed, the trials queued behind it go to the
other workers, and a fresh worker takes its place. So does one whose idle
exit came as this fit sent it work, and none of its trials is lost. A reply
carries the fit's token, so an earlier fit's reply is never taken for this
fit's.

A fit of short trials (the factor's) does not wait for its workers' start:
while none of them is ready, the fitting process scores the trials itself,
as a serial fit does, and hands them to each worker once it is. A process's
first 2-job fit after a serial one (the example's order) used to wait about
a second for its workers' start; the measurements are in docs/benchmarks.md.
"""

from __future__ import annotations

import collections
import multiprocessing.connection
import pickle
import sys
import time
import uuid

# joblib depends on cloudpickle; it pickles classes of the user's script by value.
import cloudpickle

from tarnwick._common.threads import thread_count, thread_shares
from tarnwick._study import runner
from tarnwick._study.file_errors import is_lock_timeout
from tarnwick._study.worker_log_level import JobAtLogLevel
from tarnwick._study.worker_pool import POOL
from tarnwick._study.worker_process import IDLE_EXIT, READY

# Trials a worker holds: the one it runs and the next one.
TRIALS_PER_WORKER = 2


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
        self.this_fit = fit.this_fit
        self.workers = []
        self.to_ask = n_trials
        self.orphaned = collections.deque()  # asked trials whose worker died before running them

    def run(self) -> int:
        this_fit = self.this_fit
        # Should a second Ctrl-C cut short the kill at the end, the fit's
        # heartbeat kills what is left once the fit has ended.
        this_fit.after_end(lambda: POOL.kill_claimed(this_fit), "KILLING ITS WORKER PROCESSES")
        self.workers = POOL.take(self.record.n_workers, self.shares, this_fit)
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
            runner.fail(self.fit, trial)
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
        asked = runner.ask_and_draw(self.fit, self.job, self.catch)
        if asked is None:
            return None
        trial, params = asked
        return trial, runner.trial_id_of(self.fit, trial), params

    def _score_here(self) -> None:
        asked = self._next_trial()
        if asked is None:
            return
        trial, _, params = asked
        start = time.perf_counter()
        try:
            runner.score_here(self.fit, self.job, trial, params, self.catch)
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
            runner.tell(self.fit, trial, value_or_error)
            return
        runner.fail(self.fit, trial)
        if not isinstance(value_or_error, self.catch):
            raise value_or_error
        runner.report_caught(trial.number, params, value_or_error)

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
                    runner.fail(self.fit, trial)
            worker.trials.clear()
        for trial, _, _ in self.orphaned:
            if not give_up:
                runner.fail(self.fit, trial)
        POOL.kill_claimed(self.this_fit)
