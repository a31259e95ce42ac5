"""Finding the processes that a test started by a mark in their environment:
every process started with it, however far down and whoever its parent is
now (an orphan's parent is init, so a walk down from the test finds none)."""

import os


def processes_marked(variable, mark):
    """The pids of the processes whose environment holds variable=mark. Read
    from /proc: psutil is no dependency of the tests. A process's environment
    there is the one it started with, so a test that sets the variable in its
    own process only marks the processes it starts from then on."""
    entry = ("%s=%s" % (variable, mark)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as file:
                environment = file.read().split(b"\0")
        except OSError:  # gone meanwhile, or another user's
            continue
        if entry in environment:
            found.append(int(name))
    return found


def _parents():
    """Every process's parent pid, read from /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as file:
                # The command name, in parentheses, may hold spaces and parentheses.
                parents[int(name)] = int(file.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):  # gone meanwhile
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


def described(pid):
    """The process's pid, command line and the test it was started in."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as file:
            command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        with open("/proc/%d/environ" % pid, "rb") as file:
            environment = file.read().split(b"\0")
    except OSError:
        return "%d (gone)" % pid
    tests = [entry.decode(errors="replace").split("=", 1)[1] for entry in environment
             if entry.startswith(b"PYTEST_CURRENT_TEST=")]
    return "%d %s (started in %s)" % (pid, command[:200], tests[0] if tests else "no test")
