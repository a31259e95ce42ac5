"""Real processes on the factor's study file, for the tests of sharing it:
starting and finishing them, and reading the file without holding it."""

import contextlib
import functools
import json
import os
import pwd
import shutil
import sqlite3
import stat
import queue
import subprocess
import sys
import tempfile
import threading
import time

import optuna
import pytest
from optuna.trial import TrialState

import fitting_doubles
import tarnwick
from marked_processes import marked_run
from tarnwick._study.storage import open_study_storage

STUDY = "PairsTradingSerialCointegrationFactor"
STEM = "double_1440_sharpe_0.9_" + STUDY
TESTS_DIR = os.path.dirname(os.path.abspath(fitting_doubles.__file__))
# The processes import the tarnwick this one runs (installed, or built in
# place), never the source folder beside the tests, which may hold no engine.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
# A process's end waited for this long at most: a guard against a hang only.
# A run beside as many other runs and spinning processes as the machine has
# CPUs thrice over (load 50 on 8 CPUs) took a case that ends in 10 s idle to
# past 120 s.
PROCESS_SECONDS = 600


class load:
    """The study's trials and best trial, read and every connection closed (an
    open connection would rightly keep erase_fit_memory from removing the file)."""

    def __init__(self, stem=STEM):
        with open_study_storage(os.path.abspath(stem + ".db")) as storage:
            study = optuna.load_study(study_name=STUDY, storage=storage)
            self.trials = study.trials
            self.user_attrs = study.user_attrs
            self.best_trial = study.best_trial if any(t.state == TrialState.COMPLETE for t in self.trials) else None


def trials_so_far(stem=STEM):
    """Trials in the file while another process may be creating it."""
    try:
        connection = sqlite3.connect("file:%s?mode=ro" % (stem + ".db"), uri=True)
        try:
            return connection.execute("SELECT count(*) FROM trials").fetchone()[0]
        finally:
            connection.close()
    except sqlite3.Error:
        return 0


def as_an_earlier_version_left_it(path=STEM + ".db"):
    """The study file in rollback-journal mode, as earlier versions of this
    package left files."""
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA journal_mode=DELETE")
    connection.close()


def start_python(code, cwd, prefix=(), paths=(), stdin=None, args=(), **environment):
    """The script in its own Python process; ``paths`` go before the tests'
    and the package's folders on its path (and its worker processes')."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*paths, TESTS_DIR, PACKAGE_ROOT]), **environment)
    return subprocess.Popen(
        [*prefix, sys.executable, "-c", code, *args], cwd=cwd, env=env,
        stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def ended_within(process, seconds, what="the script"):
    """(status, output, error output) of ``process`` once it has ended; one
    still running after ``seconds`` is killed and the test fails, naming the
    hang and showing what it wrote."""
    try:
        out, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError("%s had not ended after %g s; it wrote:\n%s\n%s" % (
            what, seconds, out, err[-3000:])) from None
    return process.returncode, out, err


@contextlib.contextmanager
def record_of_each_case(script, cwd, mark_variable, what="the case", **environment):
    """``run(*args)``: ``script`` run with ``args`` as a process of its own,
    ended within the cap, and the JSON record its last line prints. The
    processes the cases started that are still there as the block ends are
    killed."""
    with marked_run(mark_variable) as mark:

        def run(*args):
            process = start_python(script, cwd, args=args, **environment, **{mark_variable: mark})
            status, out, err = ended_within(process, PROCESS_SECONDS, what)
            assert status == 0, err[-3000:]
            return json.loads(out.splitlines()[-1])

        yield run


def finish(process):
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    assert process.returncode == 0, err[-3000:]
    return out


def finish_step_by_step(process, steps):
    """A process that prints a line as it ends each of its ``steps``: those
    lines, and the rest of its output once it has ended. Each step, and then
    its end, is waited for at most PROCESS_SECONDS: the wait grows with the
    steps, which a loaded machine slows, while a step that hangs still fails."""
    lines, err = queue.Queue(), []

    def read_out():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)  # its end

    readers = [threading.Thread(target=read_out), threading.Thread(target=lambda: err.append(process.stderr.read()))]
    for reader in readers:
        reader.start()
    out = []
    try:
        while not out or out[-1] is not None:
            try:
                out.append(lines.get(timeout=PROCESS_SECONDS))
            except queue.Empty:
                raise AssertionError("nothing came for %d s after %d of %d steps" % (
                    PROCESS_SECONDS, len(out), steps)) from None
        process.wait(timeout=PROCESS_SECONDS)
    except BaseException:
        process.kill()
        raise
    finally:
        for reader in readers:
            reader.join()
        process.wait()
    assert process.returncode == 0, err[0][-3000:]
    out.pop()
    assert len(out) >= steps, "the process ended after %d of %d steps" % (len(out), steps)
    return [line.rstrip("\n") for line in out[:steps]], "".join(out[steps:])


def wait_until(condition, seconds=60.0, describe=None):
    """Until ``condition()`` holds, within one budget of ``seconds``. Past it
    the failure says "timed out", and what ``describe()`` then gives: what
    was waited for and what was last seen."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out after %g s%s" % (seconds, ": " + describe() if describe else "")
        time.sleep(0.05)


# A notebook's connection keeps a read open while a fit adds trials, and the
# notebook is killed: those trials stay in the write-ahead log, never copied
# into the file itself.
KILLED_HOLDER = (
    "import os, sqlite3\nfrom fitting_doubles import DoubleFactor\n"
    "holder = sqlite3.connect(%r)\nholder.execute('BEGIN')\n"
    "holder.execute('SELECT count(*) FROM trials').fetchone()\n"
    "DoubleFactor().fit(%d)\nos._exit(0)\n"
)


def leave_trials_in_the_log(directory, n_trials):
    """Fit n_trials more trials of the study file in the directory, left in
    its write-ahead log (and -shm) by a killed process."""
    finish(start_python(KILLED_HOLDER % (STEM + ".db", n_trials), directory))
    assert os.path.getsize(os.path.join(directory, STEM + ".db-wal")) > 0


def copied_with_its_log_only(directory):
    """A study file whose log holds trials, copied into directory/deployed
    with its -wal and without its -shm, as one deployed by hand; its path."""
    written, deployed = directory / "written", directory / "deployed"
    written.mkdir()
    deployed.mkdir()
    finish(start_python("from fitting_doubles import DoubleFactor\nDoubleFactor().fit(2)\n", written))
    leave_trials_in_the_log(written, 3)
    for suffix in ("", "-wal"):
        shutil.copyfile(written / (STEM + ".db" + suffix), deployed / (STEM + ".db" + suffix))
    return str(deployed / (STEM + ".db"))


# A process in a read-only directory gives up the rights that let root write anywhere.
WITHOUT_OVERRIDES = ("setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search,-fowner")


def _skip_without_setpriv(what):
    if subprocess.run(["setpriv", "--version"], capture_output=True).returncode != 0:
        pytest.skip("running as root without setpriv: no way to %s" % what)


def skip_unless_rights_can_be_dropped():
    if os.geteuid() != 0:
        pytest.skip("needs root: the owner writes where the reader, the same user, may not")
    _skip_without_setpriv("drop write access")


def start_without_write_access(code, cwd, **environment):
    """Start the script as root without the rights that let root write
    anywhere: it then reads a read-only folder and its read-only files as
    another user would, while this process's user still writes there."""
    skip_unless_rights_can_be_dropped()
    # Nor may it take files over: SQLite run as root hands side files it opens to the file's owner.
    return start_python(code, cwd, WITHOUT_OVERRIDES[:-1] + (WITHOUT_OVERRIDES[-1] + ",-chown",), **environment)


def run_without_overrides(code, directory, **environment):
    """Run the script in the directory bound by the files' modes, as root is
    not (without the rights that let root read and write anywhere); its output."""
    as_root = os.geteuid() == 0
    if as_root:
        _skip_without_setpriv("drop the rights that override the files' modes")
    return finish(start_python(code, directory, WITHOUT_OVERRIDES if as_root else (), **environment))


def run_in_read_only_directory(code, directory, **environment):
    """Run the script in the directory made read-only for it; its output."""
    if os.geteuid() == 0:
        _skip_without_setpriv("drop write access")
    directory.chmod(stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    try:
        return run_without_overrides(code, directory, **environment)
    finally:
        directory.chmod(stat.S_IRWXU)


def another_user():
    """The uid and gid of the user a test runs another user's process as."""
    if os.geteuid() != 0:
        pytest.skip("only root may start another user's process")
    _skip_without_setpriv("become another user")
    entry = pwd.getpwnam("nobody")
    unreachable = _what_another_user_cannot_import(entry.pw_uid, entry.pw_gid)
    if unreachable:
        # A clone in a private folder (mktemp -d, a home directory): only its owner may enter it.
        pytest.skip("user nobody cannot import the tests' helpers or tarnwick from here: %s%s"
                    % (unreachable, _why_closed_to(entry.pw_uid, entry.pw_gid)))
    return entry.pw_uid, entry.pw_gid


def _closed_folder(path, uid, gid):
    """The outermost folder on the way to ``path`` (itself included) that the
    user may not enter, by its mode; None if there is none."""
    folder = "/"
    for part in os.path.abspath(path).split(os.sep)[1:]:
        folder = os.path.join(folder, part)
        status = os.stat(folder)
        shift = 6 if status.st_uid == uid else 3 if status.st_gid == gid else 0
        if not (status.st_mode >> shift) & stat.S_IXOTH:
            return folder
    return None


def _why_closed_to(uid, gid):
    """Which folder keeps the user out of the tests' helpers or the package,
    and how to run the tests that need them; "" if no folder does."""
    for what, path in (("the tests lie", TESTS_DIR), ("tarnwick lies", PACKAGE_ROOT)):
        closed = _closed_folder(path, uid, gid)
        if closed:
            return (" (%s in %s, a folder that user nobody may not enter, as mktemp -d and home directories "
                    "are made: these tests run from a clone, .venv included, that every user may read, such as "
                    "one cloned into a folder of mode 755)" % (what, closed))
    return ""


def _as_user(uid, gid):
    return ("setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups")


@functools.lru_cache(maxsize=None)
def _what_another_user_cannot_import(uid, gid):
    """The error of importing the tests' helpers and the package as that user, or ""."""
    probe = start_python("import fitting_doubles, tarnwick._engine", "/", _as_user(uid, gid))
    _, err = probe.communicate(timeout=PROCESS_SECONDS)
    return (err.strip().splitlines() or ["exit status %d" % probe.returncode])[-1] if probe.returncode else ""


def run_as_another_user(code, directory, **environment):
    """Run the script as user nobody in the directory; its output and log."""
    uid, gid = another_user()
    process = start_python(code, directory, _as_user(uid, gid), **environment)
    out, err = process.communicate(timeout=PROCESS_SECONDS)
    assert process.returncode == 0, err[-3000:]
    return out, err


@pytest.fixture
def shared_directory(monkeypatch):
    """The working directory: one every user may write, with the sticky bit,
    as /tmp (a test's tmp_path lies in a folder only its own user may enter)."""
    directory = tempfile.mkdtemp(prefix="tarnwick-shared-")
    os.chmod(directory, 0o1777)
    monkeypatch.chdir(directory)
    yield directory
    shutil.rmtree(directory)
