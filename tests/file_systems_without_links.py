"""File systems a first fit may meet, stood in for by refusing the calls
such file systems refuse: hard links (vfat, exFAT, some network shares
answer EPERM), the rename that never replaces (network shares answer
EINVAL; a C library without renameat2 has none), and flock (NFS without its
lock daemon, some FUSE and SMB mounts answer ENOLCK)."""

import errno
import importlib
import os

HARD_LINKS = "hard links"
NO_HARD_LINKS = "no hard links"
NEITHER = "no hard links nor no-replace rename"
FILE_SYSTEMS = [HARD_LINKS, NO_HARD_LINKS, NEITHER]
# Not among FILE_SYSTEMS: no maker can be seen there, and a read beside a
# first fit may find the file cut off.
NO_FLOCK = "no flock"

_REFUSED_CALLS = {
    HARD_LINKS: {},
    NO_HARD_LINKS: {("os", "link"): errno.EPERM},
    NEITHER: {("os", "link"): errno.EPERM, ("tarnwick._study.no_replace_rename", "rename_no_replace"): errno.EINVAL},
    NO_FLOCK: {("fcntl", "flock"): errno.ENOLCK},
}


def _refused(number):
    def call(*args, **kwargs):
        raise OSError(number, os.strerror(number))

    return call


def refuse_calls(file_system, setattr=setattr):
    """Refuse the file system's missing calls, set through ``setattr`` (a
    monkeypatch's, in a test's own process); a module the package does not
    have offers no call to refuse."""
    for (module_name, name), number in _REFUSED_CALLS[file_system].items():
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        setattr(module, name, _refused(number))


def on_file_system(file_system, script):
    """The script, run with the file system's missing calls refused."""
    return "from file_systems_without_links import refuse_calls\nrefuse_calls(%r)\n%s" % (file_system, script)
