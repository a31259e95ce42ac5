"""Which processes hold a file open, or a lock on it, seen in /proc: each open
descriptor of a process is a link there, whose target is examined (read as a
link and stat'ed) without opening the file itself, so no SQLite lock of this
process on it is dropped; /proc/locks lists the locks with their processes.

Measured need: a study file in rollback-journal mode (as earlier versions of
this package left it) is locked by SQLite only during a transaction, so no
lock shows an idle connection on it; erasing the file then went on under a
user's open optuna study, whose next write failed with "attempt to write a
readonly database". The open descriptor shows it.
psutil's ``Process.open_files`` reads the same links but answers paths only:
the file open under another path (a bind mount, as a container mounts a
project folder) would be missed, where the device and inode compared here
find it; these few lines also spare a compiled dependency.

What cannot be seen: processes of other users, unless this one runs as root
(a user's own notebook is among their own processes), which the scan counts;
processes in another PID namespace (a container); and everything on a system
without /proc (``processes_holding`` answers None there)."""

from __future__ import annotations

import os
from typing import NamedTuple

PROC_ROOT = "/proc"


class Holder(NamedTuple):
    pid: int
    command_line: str

    def __str__(self) -> str:
        own = " (THIS PROCESS)" if self.pid == os.getpid() else ""
        return "PID %d%s: %s" % (self.pid, own, self.command_line or "?")


class Scan(NamedTuple):
    holders: list[Holder]
    # Processes whose open files this one may not look at (other users').
    unseen: int


def processes_holding(path: str) -> Scan | None:
    """The processes with the file open, this one included, and how many
    processes could not be looked at; None where nothing can be known (no
    /proc)."""
    proc_root = PROC_ROOT
    if not os.path.isdir(os.path.join(proc_root, "self", "fd")):
        return None
    try:
        target = os.stat(path)
    except OSError:
        return Scan([], 0)
    name = os.path.basename(os.path.realpath(path))
    holders = []
    unseen = 0
    for entry in os.listdir(proc_root):
        if not entry.isdigit():
            continue
        holds = _holds(os.path.join(proc_root, entry, "fd"), name, target)
        if holds is None:
            unseen += 1
        elif holds:
            holders.append(Holder(int(entry), _command_line(os.path.join(proc_root, entry, "cmdline"))))
    return Scan(sorted(holders), unseen)


def _holds(descriptors: str, name: str, target: os.stat_result) -> bool | None:
    """Whether the process holds the file; None when it may not be looked at."""
    try:
        links = os.listdir(descriptors)
    except PermissionError:
        return None  # another user's
    except OSError:
        return False  # gone
    for link in links:
        path = os.path.join(descriptors, link)
        try:
            # The name first: stat'ing every target could wait on a dead
            # network mount. Another mount of the same file has its name too.
            if os.path.basename(os.readlink(path)) != name:
                continue
            status = os.stat(path)
        except OSError:
            continue  # closed meanwhile
        if (status.st_dev, status.st_ino) == (target.st_dev, target.st_ino):
            return True
    return False


def processes_locking(path: str) -> list[Holder] | None:
    """The processes holding a lock on the file or directory (flock or POSIX,
    as /proc/locks lists them; a process waiting for one is not listed), or
    None where nothing can be known (no /proc)."""
    try:
        with open(os.path.join(PROC_ROOT, "locks")) as table:
            lines = table.read().splitlines()
        target = os.stat(path)
    except OSError:
        return None
    # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:2146547 0 EOF": device in hex, inode.
    key = "%02x:%02x:%d" % (os.major(target.st_dev), os.minor(target.st_dev), target.st_ino)
    pids = set()
    for line in lines:
        fields = line.split()
        if len(fields) >= 6 and fields[5] == key and fields[4].isdigit() and int(fields[4]) > 0:
            pids.add(int(fields[4]))
    return sorted(process(pid) for pid in pids)


def holds_memory_file(pid: int, name: str) -> bool | None:
    """Whether the process holds a memory file (memfd) of that name open;
    None when its descriptors may not be looked at (another user's)."""
    descriptors = os.path.join(PROC_ROOT, str(pid), "fd")
    try:
        links = os.listdir(descriptors)
    except PermissionError:
        return None
    except FileNotFoundError:
        return False  # gone
    except OSError:
        return None
    # A memory file has no path: its link reads "/memfd:<name> (deleted)".
    wanted = "/memfd:" + name
    for link in links:
        try:
            target = os.readlink(os.path.join(descriptors, link))
        except OSError:
            continue  # closed meanwhile
        if target in (wanted, wanted + " (deleted)"):
            return True
    return False


def process(pid: int) -> Holder:
    """The process of that pid with its command line (empty once it has
    ended, or where it cannot be seen)."""
    return Holder(pid, _command_line(os.path.join(PROC_ROOT, str(pid), "cmdline")))


def _command_line(path: str) -> str:
    try:
        with open(path, "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""
