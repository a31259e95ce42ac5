"""A new study file is made aside, in its folder, and put in place whole.

Measured need: made in place, a study file was seen half-made by every
other process and thread reading it meanwhile (its tables are committed one
by one; 151 to 1,289 reads a round were told it had been cut off), and an
erase in between removed it under its maker (then "disk I/O error"). Now
its tables, version stamps and study are written to a file that nobody else
knows, which is then linked under the study file's name: a link never
replaces a file another process put there first (that one wins and is
opened instead). Where the file system refuses hard links (vfat, exFAT,
some network shares) it is renamed there instead, by a rename that never
replaces either (``no_replace_rename``).

Each aside file has a maker's lock file beside it (``<aside>.maker``) whose
flock the maker holds until it has its own connections open on the study
file; in it the maker writes its pid, then the name of the study file it
puts in place. An erase meanwhile sees the study file being put in place
(``live_makers``), and what a killed maker left is known by its free lock
and removed by the next fit or erase in the folder
(``remove_left_aside_files``). The lock is on a file of its own: closing any
descriptor of the study file would drop this process's SQLite locks on it.

Where the file system has neither (network shares refuse that rename too, as
do systems without it), the file is made in place, with Ctrl-C held over its
making, its aside file removed and its maker's lock kept: a reader that
finds the file empty or cut off, and an eraser, find its live maker there
and wait for it or say so. Measured need: made in place without it, a
reader beside a first fit was told "cut off" or "empty" 345 to 454 times a
round.

Where the file system refuses flock (ENOLCK: NFS without its lock daemon,
some FUSE and SMB mounts) no maker can be told live or dead: the file is made
in place without a maker, and a lock file that could not be locked is
removed at once (left, one piled up for every new study there, which no fit
or erase could tell from a live maker's). A read beside such a making may
find the file cut off."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import secrets
from typing import NamedTuple

from tarnwick._common.ctrl_c_held import ctrl_c_held
from tarnwick._common.fork_safe_locks import LeafLock, module_leaf_lock
from tarnwick._common.whole_changes import whole_change
from tarnwick._study import no_replace_rename
from tarnwick._study.file_errors import StudyFileError
from tarnwick._study.file_holders import process
from tarnwick._study.storage import SQLITE_SIDE_FILE_SUFFIXES

ASIDE_PREFIX = ".tarnwick-new-study-"
_MAKER_SUFFIX = ".maker"
# Errors of a file system that cannot link: the file is renamed in place.
_NO_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EXDEV, errno.EMLINK}
# Errors of a system or file system without a rename that never replaces:
# the file is made in place.
_NO_RENAME = {errno.EINVAL, errno.ENOSYS, errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV}
# What a maker writes in its lock file reads at most this long.
_RECORD_BYTES = 8192

# The descriptors of lock files that this process holds open, each opened
# and recorded (closed and forgotten) in one step for a fork.
_lock_descriptors = set()
_lock_descriptors_lock = LeafLock()
module_leaf_lock(__name__, "_lock_descriptors_lock")


def _open_lock_file(path: str, flags: int) -> int:
    with _lock_descriptors_lock:
        descriptor = os.open(path, flags | os.O_CLOEXEC, 0o644)
        _lock_descriptors.add(descriptor)
    return descriptor


def _close_lock_file(descriptor: int) -> None:
    with _lock_descriptors_lock:
        _lock_descriptors.discard(descriptor)
        os.close(descriptor)


def _close_lock_descriptors_in_forked_child() -> None:
    """A forked child closes its copies of the lock files' descriptors: a
    flock belongs to the open file description that parent and child share,
    so a copy left open kept a maker's lock after the maker was killed, and
    no fit or erase in the folder removed what it left while the child
    lived. Closed, never unlocked: unlocking would free the parent's lock."""
    for descriptor in _lock_descriptors:
        with contextlib.suppress(OSError):
            os.close(descriptor)
    _lock_descriptors.clear()


os.register_at_fork(after_in_child=_close_lock_descriptors_in_forked_child)


@contextlib.contextmanager
def new_study_file_put_in_place(database_path: str, make_study) -> None:
    """Puts a new study file at ``database_path`` when none is there, made
    aside by ``make_study(aside_path)`` (which must close every connection
    it opens), and keeps it marked as being put in place for the block, in
    which the caller opens its own connections on it (or makes it in place,
    where it could not be put there whole). A file already there (whole, or
    cut off by an older version's killed maker) is left to the caller."""
    directory = os.path.dirname(database_path)
    remove_left_aside_files(directory)
    if os.path.lexists(database_path):
        yield
        return
    with _maker_for_the_block(directory) as maker:
        if maker is not None:
            with ctrl_c_held():
                try:
                    make_study(maker.aside)
                except StudyFileError as error:
                    # Said of the study file: the aside name means nothing to a user.
                    raise type(error)(str(error).replace(maker.aside, database_path)) from error
                maker.names(database_path)
                # A log left beside it was not checkpointed into the file: put in
                # place, its content would be lost. The caller then makes it in place.
                if _log_left_beside(maker.aside) or not _put_in_place(maker.aside, database_path):
                    # Its lock, naming the study file, stays for the making in place.
                    _remove_made_files(maker.aside)
        yield


@whole_change
def _maker_for_the_block(directory: str):
    """The maker of a new aside file in the directory for the block (None
    where none can be started), ended as the block ends. Whole
    (``whole_change``): Ctrl-C is held over its start and its end, and the
    block lets it through. Measured need: started and ended with holds of
    their own, a press at 19 of the 74 lines that a first fit ran through
    here (held over the start and delivered before the ``try`` that ends
    it, or at the first line of that ``finally``) left the lock file, its
    lock and its descriptor for the life of the process."""
    maker = None
    try:
        maker = _Maker.start_where_possible(directory)
        yield maker
    finally:
        if maker is not None:
            maker.end()


def _put_in_place(aside: str, database_path: str) -> bool:
    """The aside file under the study file's name, unless a file is there
    (another process's came first: the caller opens it). False where the
    file system can neither link nor rename without replacing."""
    try:
        os.link(aside, database_path)
        return True
    except FileExistsError:
        return True
    except OSError as error:
        if error.errno not in _NO_LINKS:
            raise
    try:
        no_replace_rename.rename_no_replace(aside, database_path)
    except FileExistsError:
        pass
    except OSError as error:
        if error.errno not in _NO_RENAME:
            raise
        return False
    return True


def _log_left_beside(path: str) -> bool:
    try:
        return os.path.getsize(path + "-wal") > 0
    except OSError:
        return False


class _Maker:
    """An aside file and the flock on its maker's lock file."""

    def __init__(self, aside: str, lock_descriptor: int):
        self.aside = aside
        self._lock_descriptor = lock_descriptor

    @classmethod
    def start_where_possible(cls, directory: str) -> _Maker | None:
        """A maker holding the lock of a new aside file; None where its lock
        file cannot be made or locked (a folder this process may not write, a
        full disk, a file system without flock: NFS without its lock daemon,
        some FUSE and SMB mounts answer ENOLCK). The file is then made in
        place without one; in a folder it may not write that fails, with the
        error that names the study file."""
        try:
            return cls._start(directory)
        except OSError:
            return None

    @classmethod
    def _start(cls, directory: str) -> _Maker:
        while True:
            aside = os.path.join(directory, ASIDE_PREFIX + secrets.token_hex(8))
            lock_file = aside + _MAKER_SUFFIX
            descriptor = _open_lock_file(lock_file, os.O_RDWR | os.O_CREAT | os.O_EXCL)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX)
                # A cleaner may have taken it for a dead maker's between the
                # two: then it is no longer linked, and another name is taken.
                if _same_file(descriptor, lock_file):
                    os.write(descriptor, b"%d\n" % os.getpid())
                    return cls(aside, descriptor)
            except BaseException:
                # Nobody else removes a lock file that no flock can be taken on.
                with contextlib.suppress(OSError):
                    os.remove(lock_file)
                _close_lock_file(descriptor)
                raise
            _close_lock_file(descriptor)

    def names(self, database_path: str) -> None:
        """Writes the name of the study file it puts in place (a line of its
        own, appended: a reader meanwhile sees the line whole or not at all)."""
        os.write(self._lock_descriptor, json.dumps(os.path.basename(database_path)).encode() + b"\n")

    def end(self) -> None:
        try:
            _remove_aside(self.aside)
        finally:
            _close_lock_file(self._lock_descriptor)


def _same_file(descriptor: int, path: str) -> bool:
    try:
        status = os.stat(path)
    except OSError:
        return False
    mine = os.fstat(descriptor)
    return (status.st_dev, status.st_ino) == (mine.st_dev, mine.st_ino)


def _remove_made_files(aside: str) -> None:
    for path in (aside, *(aside + suffix for suffix in SQLITE_SIDE_FILE_SUFFIXES)):
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def _remove_aside(aside: str) -> None:
    # The lock file last: while it is there, its flock says whose the rest is.
    _remove_made_files(aside)
    with contextlib.suppress(FileNotFoundError):
        os.remove(aside + _MAKER_SUFFIX)


def _aside_names(directory: str) -> set:
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return set()
    asides = set()
    for name in names:
        if not name.startswith(ASIDE_PREFIX):
            continue
        for suffix in (_MAKER_SUFFIX, *SQLITE_SIDE_FILE_SUFFIXES):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
                break
        asides.add(os.path.join(directory, name))
    return asides


@contextlib.contextmanager
def _maker_lock_if_free(aside: str):
    """The maker's lock of the aside file when no live maker holds it (True,
    held for the block), else False."""
    try:
        descriptor = _open_lock_file(aside + _MAKER_SUFFIX, os.O_RDONLY)
    except FileNotFoundError:
        yield True  # a maker makes its lock first: this one's is gone
        return
    except OSError:
        yield False
        return
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            yield False
            return
        yield _same_file(descriptor, aside + _MAKER_SUFFIX)
    finally:
        _close_lock_file(descriptor)


def remove_left_aside_files(directory: str) -> None:
    """Remove what killed makers left aside in the folder; a live maker's
    files stay. Files this user may not remove stay too."""
    for aside in _aside_names(directory):
        with ctrl_c_held(), _maker_lock_if_free(aside) as free:
            if free:
                with contextlib.suppress(OSError):
                    _remove_aside(aside)


class _Record(NamedTuple):
    """What a live maker wrote in its lock file, None where not (yet) written."""

    pid: int | None
    study_file: str | None


def _live_maker_record(aside: str) -> _Record | None:
    """What the live maker of the aside file wrote in its lock file; None
    when no live maker holds the lock. Asked with a shared lock: checkers
    never take each other for a maker. One step for Ctrl-C (an erase looks
    unheld): a press before the close left the descriptor open, with the
    shared lock when it had been taken, and a dead maker's files then stayed
    for the life of the process."""
    with ctrl_c_held():
        try:
            descriptor = _open_lock_file(aside + _MAKER_SUFFIX, os.O_RDONLY)
        except OSError:
            return None  # a maker makes its lock first: this one's is gone
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return None
            except OSError:
                pass  # held, or a file system without flock (where no maker makes files aside)
            try:
                return _record_in(os.pread(descriptor, _RECORD_BYTES, 0))
            except OSError:
                return _Record(None, None)
        finally:
            _close_lock_file(descriptor)


def _record_in(content: bytes) -> _Record:
    # Whole lines only: the last may be written meanwhile.
    lines = content.split(b"\n")[:-1]
    pid = int(lines[0]) if lines and lines[0].isdigit() else None
    try:
        study_file = json.loads(lines[1]) if len(lines) > 1 else None
    except ValueError:
        study_file = None
    return _Record(pid, study_file if isinstance(study_file, str) else None)


def live_makers(database_path: str) -> list:
    """The live makers (their pids, None where unknown) of the study file
    ``database_path`` as it is now, whose own connections on it are not open
    yet: each holds its maker's lock, and either its aside file is the study
    file (linked in place), or its aside file is gone (renamed in place, or
    the study file being made in place) and its lock names the study file."""
    try:
        target = os.stat(database_path)
    except OSError:
        return []
    name = os.path.basename(database_path)
    makers = []
    for aside in _aside_names(os.path.dirname(database_path)):
        try:
            status = os.stat(aside)
            linked = (status.st_dev, status.st_ino) == (target.st_dev, target.st_ino)
        except FileNotFoundError:
            linked = None
        except OSError:
            continue
        if linked is False:
            continue  # another study file's, or one not yet put in place
        record = _live_maker_record(aside)
        if record is not None and (linked or record.study_file == name):
            makers.append(record.pid)
    return makers


def named_makers(pids) -> str:
    """The makers as an error names them ("PID 12: python fit.py")."""
    return ", ".join("PID NOT KNOWN" if pid is None else str(process(pid)) for pid in pids)
