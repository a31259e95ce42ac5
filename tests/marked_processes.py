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
