"""Ending the process group that a fit worker leads: the worker and what it
started (a joblib pool of its trials' library steps). Used by the worker
itself when orphaned and by the fitting process when it kills a worker, so
it imports nothing a worker would not import anyway."""

from __future__ import annotations

import os
import signal


def end_process_group(leader_pid: int) -> None:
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
