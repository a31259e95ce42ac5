"""A parallel fit whose workers are still starting (a fresh interpreter and
its imports take about a second, longer on a loaded machine): the fitting
process scores the trials itself, with its own threads, until a worker says
it is ready, and then hands the trials to the workers. The trials it scored
count in the fit's record, and an error or a Ctrl-C in one of them ends the
fit as one in a worker's trial does.

The workers' start is held at a gate (worker_start_gate, one of the modules
they import as they start) that the test, or a trial of the fit, opens."""

import signal

import pytest
from optuna.trial import TrialState

import fitting_doubles
import worker_start_gate
from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from fitting_doubles import (
    DoubleFactor,
    FailingWalkDoubleFactor,
    InterruptedWalkDoubleFactor,
    SlowDoubleFactor,
    StartGateOpeningDoubleFactor,
    ThreadCountFactor,
    WalkError,
)
from study_processes import load
from tarnwick._common.threads import THREADS_VARIABLE, thread_count
from tarnwick._study import trial_dispatch, worker_pool
from tarnwick.factors.technical import _fitting
from worker_pools import counting_jobs_sent, ready_workers

N_JOBS = 2
N_TRIALS = 6

pytestmark = pytest.mark.usefixtures("own_workers_in_tmp_dir")


@pytest.fixture
def start_gate(own_workers_in_tmp_dir, tmp_path, monkeypatch):
    """The workers that fits start from here on are held at their start
    until the gate file exists; it is opened as the test ends, before its
    workers are stopped (one held at the gate reads nothing)."""
    gate = tmp_path / "start-gate"
    monkeypatch.setenv(worker_start_gate.WORKER_START_GATE_VARIABLE, str(gate))
    monkeypatch.setattr(_fitting, "WORKER_IMPORTS", _fitting.WORKER_IMPORTS + ("worker_start_gate",))
    yield gate
    gate.touch()


def states():
    return [t.state for t in load().trials]


def test_a_fit_whose_workers_are_still_starting_scores_every_trial_here(start_gate, monkeypatch):
    # Two workers would get two threads each; this process has four.
    monkeypatch.setenv(THREADS_VARIABLE, "4")
    factor = ThreadCountFactor()
    factor.fit(N_TRIALS, N_JOBS)
    record = trial_dispatch.LAST_FIT
    assert (record.trials, record.trials_here, record.lost_trials) == (N_TRIALS, N_TRIALS, 0)
    assert record.trial_seconds > 0
    # On the user's own object, as a serial fit scores them.
    assert len(factor.walks) == N_TRIALS
    assert states() == [TrialState.COMPLETE] * N_TRIALS
    assert [t.value for t in load().trials] == [float(thread_count())] * N_TRIALS
    # Never waited for: they are kept, resting, for the next fit.
    assert len(worker_pool.POOL.workers) == N_JOBS
    assert all(worker.resting and worker.is_alive() for worker in worker_pool.POOL.workers)


def test_workers_that_become_ready_during_the_fit_take_its_later_trials(start_gate):
    factor = StartGateOpeningDoubleFactor()
    factor.fit(N_TRIALS, N_JOBS)
    here = fitting_doubles.OPEN_THE_START_GATE_AT_WALK
    record = trial_dispatch.LAST_FIT
    assert (record.trials, record.trials_here, record.lost_trials) == (N_TRIALS, here, 0)
    assert len(factor.walks) == here
    assert states() == [TrialState.COMPLETE] * N_TRIALS


@pytest.mark.parametrize("factor_class, error", [
    (FailingWalkDoubleFactor, WalkError),
    (InterruptedWalkDoubleFactor, KeyboardInterrupt),
], ids=["an error", "Ctrl-C"])
@pytest.mark.parametrize("scored_here", [True, False], ids=["scored here", "scored in a worker"])
def test_an_error_in_a_trial_ends_the_fit_alike_wherever_the_trial_is_scored(
    start_gate, factor_class, error, scored_here
):
    if not scored_here:
        start_gate.touch()
        ready_workers(N_JOBS)
    with pytest.raises(error):
        factor_class().fit(N_TRIALS, N_JOBS)
    assert trial_dispatch.LAST_FIT.trials_here == (1 if scored_here else 0)
    # Every trial it asked is failed, and its workers are gone, none left in the fit.
    assert set(states()) == {TrialState.FAIL}
    assert worker_pool.POOL.workers == []
    start_gate.touch()
    before = len(states())
    DoubleFactor().fit(2, N_JOBS)
    assert states()[before:] == [TrialState.COMPLETE] * 2


def test_a_worker_started_for_a_fit_that_does_not_wait_for_it_gets_the_job_once(monkeypatch):
    # The classifier's fits send each worker its job as it starts; its word
    # that it is ready must not bring the job a second time.
    jobs = counting_jobs_sent(monkeypatch)
    in_workers = trial_dispatch.run_trials_in_workers
    monkeypatch.setattr(trial_dispatch, "run_trials_in_workers",
                        lambda *args, **kwargs: in_workers(*args, **{**kwargs, "score_here_until_ready": False}))
    DoubleFactor().fit(N_TRIALS, N_JOBS)
    assert trial_dispatch.LAST_FIT.trials_here == 0
    assert set(jobs) == {worker.connection for worker in worker_pool.POOL.workers}
    assert list(jobs.values()) == [1] * N_JOBS
    assert states() == [TrialState.COMPLETE] * N_TRIALS


@pytest.fixture
def ctrl_c_at_the_next_workers_start(monkeypatch):
    """Arranges, when called, for Ctrl-C to be pressed as the next worker
    process has started (its Worker made); returns the workers started from
    then on."""

    def arrange():
        started = []
        real_init = worker_pool.Worker.__init__

        def started_then_ctrl_c(worker, *args, **kwargs):
            real_init(worker, *args, **kwargs)
            started.append(worker)
            if len(started) == 1:
                signal.raise_signal(signal.SIGINT)

        monkeypatch.setattr(worker_pool.Worker, "__init__", started_then_ctrl_c)
        return started

    with ctrl_c_raising_keyboard_interrupt():
        yield arrange


@pytest.mark.parametrize("start, left", [
    ("before the fit opens its study", "resting in the pool"),
    ("as the fit takes its workers", "killed"),
    ("in place of a dead one", "killed"),
])
def test_a_ctrl_c_as_a_worker_starts_leaves_it_resting_in_the_pool_or_killed(
    ctrl_c_at_the_next_workers_start, monkeypatch, start, left
):
    factor = DoubleFactor()
    if start == "as the fit takes its workers":
        monkeypatch.setattr(worker_pool.POOL, "start_resting", lambda n, imports: None)
    if start == "in place of a dead one":
        ready_workers(N_JOBS)  # every trial goes to them, and the one that finds the file dies
        open(fitting_doubles.KILL_FILE, "w").close()
        factor = SlowDoubleFactor()
    started = ctrl_c_at_the_next_workers_start()
    with pytest.raises(KeyboardInterrupt):
        factor.fit(N_TRIALS, N_JOBS)
    # Left outside the pool, it would wait for its idle exit, unknown to any fit.
    assert len(started) == 1
    worker = started[0]
    if left == "killed":
        assert worker.process.poll() is not None and worker not in worker_pool.POOL.workers
    else:
        assert worker in worker_pool.POOL.workers and worker.resting and worker.is_alive()
