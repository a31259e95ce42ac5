"""A fit worker's process as the fitting process holds it: signalled, its
process group too, only while it is this process's unreaped child.

``Popen.returncode`` of None says only that Popen has not reaped the worker,
not that nothing has: when this process ignores SIGCHLD (daemons, some host
programs) the kernel reaps a worker the moment it dies, and ``os.wait()``
called elsewhere in it reaps one too. Its pid, and so its group's id, is then
free for the system to hand on, and a fit that replaced such a worker
signalled whatever process took it. Until this process reaps a child, alive
or a zombie, neither can pass to anyone else.

A pidfd (Linux 5.3 and later), opened as the worker starts, names that very
process, never one that took its pid later, another worker of ours included;
``os.waitid`` on it, without reaping, tells whether it is still ours to
reap. Without pidfds the same is asked by pid; without ``os.waitid`` (macOS
before Python 3.13) only Popen's word is left.

A worker reaped elsewhere has no group that can safely be signalled: the
processes it started are left to end by themselves (joblib's pool after its
idle timeout). A WARNING says so, once per process.
"""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import subprocess

from tarnwick._common.fork_safe_locks import LeafLock, module_leaf_lock
from tarnwick._common.logs import PACKAGE_LOGGER_NAME

_package_logger = logging.getLogger(PACKAGE_LOGGER_NAME)
_told_of_a_worker_reaped_elsewhere = False
_telling = LeafLock()
module_leaf_lock(__name__, "_telling")


def _tell_reaped_elsewhere(pid: int) -> None:
    global _told_of_a_worker_reaped_elsewhere
    with _telling:
        if _told_of_a_worker_reaped_elsewhere:
            return
        _told_of_a_worker_reaped_elsewhere = True
    _package_logger.warning(
        "WORKER PROCESS %d OF A PARALLEL FIT WAS REAPED OUTSIDE THE FIT (THIS PROCESS IGNORES SIGCHLD, OR "
        "CODE IN IT CALLED os.wait()): ITS PID MAY BELONG TO ANOTHER PROCESS BY NOW, SO ITS PROCESS GROUP IS "
        "NOT SIGNALLED AND THE PROCESSES IT STARTED (A JOBLIB POOL) ARE LEFT TO END BY THEMSELVES, AFTER "
        "JOBLIB'S IDLE TIMEOUT; SAID ONCE PER PROCESS", pid,
    )


def _pidfd_of(pid: int):
    if not hasattr(os, "pidfd_open"):
        return None
    try:
        return os.pidfd_open(pid)
    except OSError:  # a kernel without pidfds, or no descriptor left: asked by pid
        return None


# Whether it has exited, without reaping it.
_PEEK = getattr(os, "WEXITED", 0) | getattr(os, "WNOHANG", 0) | getattr(os, "WNOWAIT", 0)
# What the look at a child reaped elsewhere finds.
_REAPED = object()


class WorkerChild:
    """The worker process ``process`` (a Popen just started), held by a pidfd
    where the system has them."""

    def __init__(self, process: subprocess.Popen):
        self.process = process
        self._pidfd = _pidfd_of(process.pid)

    def _exit_seen(self):
        """None while it runs, its exit once it has exited, unreaped;
        _REAPED when something other than its Popen reaped it."""
        try:
            if self._pidfd is not None:
                return os.waitid(os.P_PIDFD, self._pidfd, _PEEK)
            return os.waitid(os.P_PID, self.process.pid, _PEEK)
        except ChildProcessError:
            if self.process.returncode is None:  # not its own Popen's wait meanwhile
                # As Popen records a child it finds reaped already: it never
                # waits on the pid again, which another process may hold by now.
                self.process.returncode = 0
                _tell_reaped_elsewhere(self.process.pid)
            return _REAPED

    def is_unreaped(self) -> bool:
        """Still this process's child, alive or a zombie: its pid and its
        group's id are its own."""
        if self.process.returncode is not None:
            return False
        if not hasattr(os, "waitid"):
            return True
        return self._exit_seen() is not _REAPED

    def is_running(self) -> bool:
        if self.process.returncode is not None:
            return False
        if not hasattr(os, "waitid"):  # reaped by the look: its pool may outlive it
            return self.process.poll() is None
        return self._exit_seen() is None

    def send_signal(self, signum: int) -> None:
        """To this very process: never to one that took its pid."""
        if self._pidfd is None:
            if self.is_unreaped():
                self.process.send_signal(signum)
            return
        with contextlib.suppress(ProcessLookupError):  # reaped
            signal.pidfd_send_signal(self._pidfd, signum)

    def close(self) -> None:
        """Once it is reaped."""
        if self._pidfd is not None:
            os.close(self._pidfd)
            self._pidfd = None
