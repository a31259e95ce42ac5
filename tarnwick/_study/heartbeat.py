"""The heartbeats of a fit's trials and their grace period; the thread that
beats them also finishes the fit's clean-up once the fit has ended.

A trial beats from its ask to its tell, its draw included (``TrialHeartbeat``).
At the start of every fit (``stale_trials``) the study's running trials
whose last beat is older than the grace period are marked failed: their
process died, or was paused (stopped, suspended) for longer, so the sampler
does not keep lying about them. A paused fit that goes on later records no
result for such a trial and runs its next one.
The tests shorten the grace period for their processes with
TARNWICK_HEARTBEAT_GRACE_SECONDS (whole seconds, at least 2 and at most a
year, read at import); the interval shrinks with it, several beats per grace
period."""

from __future__ import annotations

import threading

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import leaf_lock
from tarnwick._common.integer_settings import whole_number_setting
from tarnwick._study.study_steps import give_up_waiting_when

GRACE_PERIOD_VARIABLE = "TARNWICK_HEARTBEAT_GRACE_SECONDS"
DEFAULT_HEARTBEAT_GRACE_PERIOD_SECONDS = 60


# A year: a longer pause is no pause; a far larger value overflows the sweep's
# time arithmetic.
MAX_HEARTBEAT_GRACE_PERIOD_SECONDS = 365 * 24 * 3600


def _grace_period_seconds() -> int:
    setting = whole_number_setting(
        GRACE_PERIOD_VARIABLE, 2, MAX_HEARTBEAT_GRACE_PERIOD_SECONDS, "a whole number of seconds of at least 2"
    )
    return DEFAULT_HEARTBEAT_GRACE_PERIOD_SECONDS if setting is None else setting


HEARTBEAT_GRACE_PERIOD_SECONDS = _grace_period_seconds()
HEARTBEAT_INTERVAL_SECONDS = max(1, min(10, HEARTBEAT_GRACE_PERIOD_SECONDS // 6))


class TrialHeartbeat:
    """One thread that records the heartbeat of every trial a fit is running,
    every interval, so that a trial of a killed process is found stale and a
    live one is never removed. A trial is added when it is asked, so a long
    draw of its parameters beats too, and discarded once it is told. (On the
    fast path a trial's first beat is written with the trial itself, see
    ``StudyFileStorage._create_new_trial``.)

    The same thread finishes the fit's clean-up once the fit has ended: it
    runs what the fit left for after its end (``fit.run_after_end``: a
    parallel fit's kill of its workers), where no Ctrl-C reaches it. It stops
    itself once its fit has ended (``fit.ended``), should a second Ctrl-C
    have cut the fit's end short before ``stop``: beating on, it kept the
    trials that the fit left from ever being found stale while this process
    lived."""

    def __init__(self, storage, fit):
        self._storage = storage
        self._fit = fit
        # Read here, not at import, so that a test may shorten it.
        self._interval = HEARTBEAT_INTERVAL_SECONDS
        self._running = set()
        self._lock = leaf_lock()
        self._wake = threading.Event()
        self._stop = False
        self._started = False
        self._thread = threading.Thread(target=self._beat_then_clean_up, name="study-heartbeat", daemon=True)

    def start(self) -> None:
        # One step for Ctrl-C: cut between the two, stop() skipped the join
        # of a thread that runs the fit's clean-up.
        with ctrl_c_held():
            self._thread.start()
            self._started = True

    def add(self, trial_id: int) -> None:
        with self._lock:
            self._running.add(trial_id)

    def discard(self, trial_id: int) -> None:
        with self._lock:
            self._running.discard(trial_id)

    def stop(self) -> None:
        """Also where a Ctrl-C cut ``start`` short: it lands before the
        thread starts, or once ``start`` has recorded it, so a thread that
        runs is always joined. The join is one step for Ctrl-C: cut, it left
        the thread beating on connections that the fit's end then closed
        under it (a crash). The thread ends within a beat: a beat waiting
        for a lock gives up once told to stop."""
        self._stop = True
        self._wake.set()
        with ctrl_c_held():
            if self._started:
                self._thread.join()
            self._storage.remove_session()

    def _beat_then_clean_up(self) -> None:
        give_up_waiting_when(lambda: self._stop or self._fit.ended)
        try:
            self._beat()
        finally:
            # Its connections are closed by this thread alone.
            try:
                self._storage.remove_session()
            finally:
                connections = getattr(self._storage, "opened_connections", None)
                if connections is not None:
                    connections.close_this_thread()
        self._fit.run_after_end()

    def _beat(self) -> None:
        while True:
            self._wake.wait(self._interval)
            if self._stop or self._fit.ended:
                break
            with self._lock:
                due = list(self._running)
            for trial_id in due:
                try:
                    self._storage.record_heartbeat(trial_id)
                except Exception:  # noqa: BLE001 - a missed beat is retried next interval
                    pass
