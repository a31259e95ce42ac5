"""A Ctrl-C that lands while a fit's end waits for its heartbeat thread (the
join in ``TrialHeartbeat.stop``) is held until that thread has ended: its
KeyboardInterrupt reaches the caller with nothing of the fit open on the
study file, and the caller's erase goes through at once. Cut, the join let
the fit's end go on while the thread still held its connection: the erase
was refused for this process's own connection (and, before each thread
closed its own connections, the fit's end closed it under the beat: a
crash)."""

import os
import signal
import sys
import threading

import pytest

from ctrl_c_presses import ctrl_c_raising_keyboard_interrupt
from fitting_doubles import DoubleFactor
from library_call_presses import descriptors_on, outcome_of
from study_processes import STEM, wait_until
from tarnwick._common.private_names import expose_private_methods
from tarnwick._study import heartbeat
from tarnwick._study.opened_connections import OpenedConnections

HEARTBEAT_THREAD = "study-heartbeat"
_JOINING = {threading.Thread.join.__code__, threading.Thread._wait_for_tstate_lock.__code__}


def _joined_by(thread_id, thread):
    """Whether that thread waits in ``thread.join()`` (by its code, not its
    name: os.path.join is a "join" too)."""
    frame = sys._current_frames().get(thread_id)
    while frame is not None:
        if frame.f_code in _JOINING and frame.f_locals.get("self") is thread:
            return True
        frame = frame.f_back
    return False


class SecondPressInTheJoin:
    """The heartbeat thread of the next fit notes when it opens its
    connection (its first beat). As it closes that connection at the fit's
    end, it presses Ctrl-C once the main thread waits for it in the join,
    and closes only once the press is seen: held by the fit's end (its
    holding handler has counted it), or its KeyboardInterrupt has reached
    the test (``seen``)."""

    def __init__(self, patch):
        self.beat = threading.Event()
        self.seen = threading.Event()
        self.pressed = False
        main = threading.main_thread()
        connect, close_this_thread = OpenedConnections.connect, OpenedConnections.close_this_thread

        def noting_the_beat(connections, *args, **kwargs):
            connection = connect(connections, *args, **kwargs)
            if threading.current_thread().name == HEARTBEAT_THREAD:
                self.beat.set()
            return connection

        def pressing_in_the_join(connections):
            if threading.current_thread().name == HEARTBEAT_THREAD and self.beat.is_set() and not self.pressed:
                self.pressed = True
                me = threading.current_thread()
                wait_until(lambda: _joined_by(main.ident, me) and _asleep(main.native_id),
                           describe=lambda: "the main thread asleep in the join, in %s" % (
                               sys._current_frames()[main.ident].f_code))
                signal.pthread_kill(main.ident, signal.SIGINT)
                wait_until(lambda: self.seen.is_set() or _held_presses() > 0,
                           describe=lambda: "the press seen; Ctrl-C's handler %r" % signal.getsignal(signal.SIGINT))
            close_this_thread(connections)

        patch.setattr(OpenedConnections, "connect", noting_the_beat)
        patch.setattr(OpenedConnections, "close_this_thread", pressing_in_the_join)


def _asleep(native_id):
    """Whether the thread sleeps in the kernel. Joining, it does so only in
    the wait for the joined thread's end, which a press interrupts; one that
    came before it entered that wait would be seen only after it, as the
    join ends."""
    with open("/proc/self/task/%d/stat" % native_id) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"


def _held_presses():
    # The handler that holds Ctrl-C counts the presses it holds.
    return getattr(signal.getsignal(signal.SIGINT), "count", 0)


@expose_private_methods
class InterruptedOnceItBeat(DoubleFactor):
    """The first Ctrl-C lands in the trial's walk once its heartbeat has
    beaten (``beat``), its connection open."""

    beat = None

    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(self, params, data, window):
        wait_until(self.beat.is_set, describe=lambda: "a heartbeat")
        raise KeyboardInterrupt


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to see the main thread asleep")
def test_a_second_ctrl_c_during_the_heartbeat_join_comes_once_the_fit_has_closed_its_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(heartbeat, "HEARTBEAT_INTERVAL_SECONDS", 1)
    DoubleFactor().fit(1)
    presses = SecondPressInTheJoin(monkeypatch)
    monkeypatch.setattr(InterruptedOnceItBeat, "beat", presses.beat)
    try:
        with ctrl_c_raising_keyboard_interrupt():
            with pytest.raises(KeyboardInterrupt):
                InterruptedOnceItBeat().fit(1)
        # Before the heartbeat may go on, should the press have cut its join.
        left_open = descriptors_on(os.path.abspath(STEM + ".db"))
        erase = outcome_of(DoubleFactor().erase_fit_memory)
    finally:
        presses.seen.set()
    assert presses.pressed
    assert left_open == 0
    assert erase == "ok" and not os.path.exists(STEM + ".db")
