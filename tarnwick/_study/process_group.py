"""Ending the process group that a fit worker leads: the worker and what it
started (a joblib pool of its trials' library steps). Used by the worker
itself when orphaned and by the fitting process when it kills a worker, so
it imports nothing a worker would not import anyway."""

from __future__ import annotations

import os
import signal


def _always() -> bool:
    return True


def end_process_group(leader_pid: int, leader_is_ours=_always) -> None:
    """Ends the processes of the group that ``leader_pid`` leads, the leader
    included unless it handles SIGTERM. SIGTERM rather than SIGKILL: the
    resource trackers of a joblib pool ignore it, outlive the pool's
    processes and then remove the shared memory and semaphores that these
    left behind.

    A group's id is its leader's pid, which the system hands on once the
    leader is reaped: each signal goes out only if ``leader_is_ours()``, asked
    just before it, says the leader is still unreaped (alive or a zombie),
    so its pid, and the group's id, are still its own. SIGCONT comes first,
    so that a stopped member takes the SIGTERM; it ends no one, so the leader
    cannot die of this function's own signals before the last one, SIGTERM,
    goes out."""
    for signum in (signal.SIGCONT, signal.SIGTERM):
        if not leader_is_ours():
            return
        try:
            os.killpg(leader_pid, signum)
        except ProcessLookupError:
            return  # no process left in it
