"""Finding the processes that a test started by a mark in their environment:
every process started with it, however far down and whoever its parent is
now (an orphan's parent is init, so a walk down from the test finds none).
Read from /proc: psutil is no dependency of the tests."""

import contextlib
import os
import signal
import uuid

# Every process that a test run starts carries this mark in its environment,
# set by the run's first pytest process (pytest-xdist's workers inherit it),
# so that those outliving the run are found wherever they were reparented.
RUN_MARK = "TARNWICK_TEST_RUN_MARK"
# What the command lines of the package's own processes hold, which end with
# the run wherever they were started: its fit workers, and the workers and
# resource tracker of joblib's (loky's) pools.
PACKAGE_PROCESSES = ("tarnwick._study.worker_process", "loky.backend.")


def _read(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as file:
        return file.read()


def _each_process(name):
    """(pid, content of its /proc file ``name``) for every process whose
    file could be read."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            yield int(entry), _read(int(entry), name)
        except OSError:  # gone meanwhile, or another user's
            continue


def processes_marked(variable, mark):
    """The pids of the processes whose environment holds variable=mark. A
    process's environment in /proc is the one it started with, so a test that
    sets the variable in its own process only marks the processes it starts
    from then on."""
    entry = ("%s=%s" % (variable, mark)).encode()
    return [pid for pid, environment in _each_process("environ") if entry in environment.split(b"\0")]


def _parent_in(stat):
    # The command name, in parentheses, may hold spaces and parentheses.
    return int(stat.rsplit(b")", 1)[1].split()[1])


def parent_of(pid):
    """The process's parent pid, None once it is gone (reaped)."""
    try:
        return _parent_in(_read(pid, "stat"))
    except (OSError, IndexError, ValueError):
        return None


def _parents():
    """Every process's parent pid."""
    parents = {}
    for pid, stat in _each_process("stat"):
        try:
            parents[pid] = _parent_in(stat)
        except (IndexError, ValueError):  # gone meanwhile
            continue
    return parents


def orphans_among(pids):
    """Those of ``pids`` that are no longer this process's descendants: their
    parent died and they were reparented (to init, or to a subreaper)."""
    parents = _parents()
    me = os.getpid()

    def descends_from_me(pid):
        seen = set()
        while pid not in seen and pid > 1:
            if pid == me:
                return True
            seen.add(pid)
            pid = parents.get(pid, 0)
        return False

    return [pid for pid in pids if not descends_from_me(pid)]


def command_line(pid):
    """The process's command line, its arguments joined by spaces. Raises
    OSError once the process is gone."""
    return _read(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace").strip()


def starting_test(pid):
    """The test the process was started in (pytest's PYTEST_CURRENT_TEST: its
    node id and phase), None if it was started in none. Raises OSError once
    the process is gone."""
    for entry in _read(pid, "environ").split(b"\0"):
        if entry.startswith(b"PYTEST_CURRENT_TEST="):
            return entry.decode(errors="replace").split("=", 1)[1]
    return None


def of_the_package(pid):
    """Whether the process is one of the package's own kinds. Raises OSError
    once the process is gone."""
    return any(kind in command_line(pid) for kind in PACKAGE_PROCESSES)


def described(pid):
    """The process's pid, command line and the test it was started in."""
    try:
        command, test = command_line(pid), starting_test(pid)
    except OSError:
        return "%d (gone)" % pid
    return "%d %s (started in %s)" % (pid, command[:200], test or "no test")


@contextlib.contextmanager
def marked_run(variable):
    """A new mark for ``variable``; the processes carrying it that are still
    there as the block ends are killed."""
    mark = uuid.uuid4().hex
    try:
        yield mark
    finally:
        for pid in processes_marked(variable, mark):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
