"""A Ctrl-C as a fit's heartbeat thread starts: the thread runs the fit's
clean-up once the fit has ended (the kill of its workers), and the fit's end
waits for it. A Ctrl-C that landed just after the thread started, before the
heartbeat recorded that it had, let the end go on without waiting."""

import signal
import threading

import pytest

from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from tarnwick._study.heartbeat import TrialHeartbeat

# Past this, a clean-up that nothing let through gives up: the test fails on it.
GATE_SECONDS = 60


class StandInStorage:
    def remove_session(self):
        pass


class FitCleanedUpAtAGate:
    """A fit whose clean-up waits for ``gate``, and says when it has run."""

    def __init__(self):
        self.ended = False
        self.gate = threading.Event()
        self.cleaned_up = False

    def run_after_end(self):
        self.gate.wait(GATE_SECONDS)
        self.cleaned_up = True


def test_a_ctrl_c_as_the_heartbeat_thread_starts_leaves_stop_waiting_for_its_clean_up():
    fit = FitCleanedUpAtAGate()
    heartbeat = TrialHeartbeat(StandInStorage(), fit)
    thread = heartbeat._thread
    real_start, real_join = thread.start, thread.join

    def started_then_ctrl_c():
        real_start()
        signal.raise_signal(signal.SIGINT)

    def join_opening_the_gate(*args, **kwargs):
        # The clean-up may run once the fit's end waits for it, not before.
        fit.gate.set()
        real_join(*args, **kwargs)

    thread.start, thread.join = started_then_ctrl_c, join_opening_the_gate
    try:
        with ctrl_c_raising_keyboard_interrupt(), pytest.raises(KeyboardInterrupt):
            heartbeat.start()
        heartbeat.stop()
        assert fit.cleaned_up
    finally:
        fit.gate.set()
        real_join(GATE_SECONDS)
