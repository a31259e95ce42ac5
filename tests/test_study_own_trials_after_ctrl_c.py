"""The trials of a fit that a Ctrl-C ended are never left in the way of an
erase: its own end fails those it asked and did not tell, and where further
presses cut that end short, this process's own erase leaves them out.

Why the 30 rounds of presses into a 2-job fit in test_study_layer_ctrl_c.py
pass without either: each round presses once, at a call into the libraries,
inside a step that delivers the press where the trial is failed (the ask's
and the draw's ``except``, ``_abandon`` for the workers' trials). A trial is
left untold only by a press at one of the few unheld lines between its ask
and its tell, which those rounds almost never meet, or by a further press
that cuts the failing short, which they never make. Here the presses land
there on purpose."""

import os
import sqlite3

import pytest
from optuna.trial import TrialState

from fitting_doubles import DoubleFactor, SlowDoubleFactor
from library_call_presses import outcome_of
from line_event_presses import LineEventPresses
from study_processes import STEM, load, wait_until
from tarnwick._study import heartbeat, runner, worker_pool
from test_study_storage_stale_trials import InterruptedInItsWalk, ctrl_c_lands_in, heartbeat_threads
from worker_pools import ready_workers, stop_kept_fit_workers

# What a trial runs through in this process from its ask to its tell.
ASK_TO_TELL = (runner.ask_and_draw, runner.run_trials_here, runner.score_here, runner.tell, runner._finish)


class PressesBetweenAskAndTell(LineEventPresses):
    """Presses at the line events of the functions of ``ASK_TO_TELL`` only:
    the trial's few unheld moments without the fit's hundreds of others."""

    _codes = frozenset(function.__code__ for function in ASK_TO_TELL)

    def _ours(self, code):
        return code in self._codes


@pytest.fixture(autouse=True)
def _in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


def running_trials():
    connection = sqlite3.connect(STEM + ".db")
    try:
        return connection.execute("SELECT number FROM trials WHERE state = 'RUNNING'").fetchall()
    finally:
        connection.close()


def fit_one_trial():
    DoubleFactor().fit(1)


def test_one_ctrl_c_anywhere_between_a_trials_ask_and_its_tell_leaves_no_trial_running():
    # Left RUNNING, with a recent beat, it refuses every erase of the file, in
    # any process, for the grace period, and counts as a fit at work.
    fit_one_trial()
    presses = PressesBetweenAskAndTell()
    presses.run(fit_one_trial)  # counting
    events = presses.events
    assert events > 10, "the trial's ask-to-tell lines were not seen"
    left = []
    for at in range(events):
        outcome = presses.run(fit_one_trial, at)
        assert isinstance(outcome, KeyboardInterrupt), (at, presses.pressed_where)
        if running_trials():
            left.append(presses.pressed_where)
            fit_one_trial()  # the next fit of this process fails it: the rounds stay apart
    assert left == []


# The first press ends the fit with its trials asked; the further ones cut
# the failing of those trials short, and then the fit's end before it fails
# what is left (in the heartbeat's stop). Serial: the press lands in the
# trial's walk; 2 jobs: as the fit waits for its workers, a trial in each
# and another queued.
CUT_SHORT_FITS = pytest.mark.parametrize("jobs", [1, 2], ids=["serial", "2-jobs"])


@CUT_SHORT_FITS
def test_this_process_erases_at_once_after_its_fit_whose_end_further_presses_cut_short(monkeypatch, jobs):
    # Its heartbeat, never told to stop, stops itself within a beat.
    monkeypatch.setattr(heartbeat, "HEARTBEAT_INTERVAL_SECONDS", 1)
    stop_kept_fit_workers()
    try:
        fit_one_trial()
        if jobs > 1:
            ready_workers(jobs)  # each takes its trials at once
        with monkeypatch.context() as interrupts:
            ctrl_c_lands_in(interrupts, ("wait", "fail", "heartbeat") if jobs > 1 else ("fail", "heartbeat"))
            with pytest.raises(KeyboardInterrupt):
                if jobs > 1:
                    SlowDoubleFactor().fit(4, jobs)
                else:
                    InterruptedInItsWalk().fit(1)
        # The case: its trials are RUNNING with a recent beat, and this
        # process alone knows that no fit is at work on them.
        assert TrialState.RUNNING in [t.state for t in load().trials]
        wait_until(lambda: heartbeat_threads() == [] and worker_pool.POOL.workers == [],
                   describe=lambda: "heartbeats %s, workers %s" % (heartbeat_threads(), worker_pool.POOL.workers))
        # At once, not once their beats have lapsed (the grace period).
        assert outcome_of(DoubleFactor().erase_fit_memory) == "ok"
        assert not os.path.exists(STEM + ".db")
    finally:
        stop_kept_fit_workers()
