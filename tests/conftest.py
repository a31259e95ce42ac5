import logging
import os
import signal
import socket
import sys
import threading
import time
import uuid
import warnings

import numpy as np
import pytest

from marked_processes import RUN_MARK, described, of_the_package, orphans_among, processes_marked, starting_test

# Tests never leave the machine: any connection outside loopback fails loudly.
_real_connect = socket.socket.connect


def _loopback_only(self, address):
    host = address[0] if isinstance(address, tuple) else address
    if isinstance(host, str) and (host.startswith("127.") or host in ("localhost", "::1")):
        return _real_connect(self, address)
    if self.family == getattr(socket, "AF_UNIX", None):
        return _real_connect(self, address)
    raise RuntimeError("tests must not reach the network (tried %r)" % (address,))


@pytest.fixture(autouse=True)
def _no_network(monkeypatch):
    monkeypatch.setattr(socket.socket, "connect", _loopback_only)


@pytest.fixture(autouse=True)
def _process_state_of_its_own():
    """Each test starts from the process-wide state the tests assume, however
    the run was started and whatever an earlier test left: Python's own
    SIGINT handler (a shell starts a background job with SIGINT ignored) and
    the package logger as the package sets it up. Both are put back as the
    test ends, and so are the shared filters of ``warnings_ignored``, also
    when the test failed by its time limit (pytest-timeout's, which raises
    in the test and lets its fixtures end). (pytest itself gives each test
    the warnings filters of the run.)"""
    logger = logging.getLogger(" ")
    logger_state = (logger.level, logger.disabled, logger.propagate, list(logger.handlers))
    shared_filters = _shared_filters()
    main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler) if main_thread else None
    yield
    if main_thread:
        signal.signal(signal.SIGINT, previous)
    level, logger.disabled, logger.propagate, logger.handlers[:] = logger_state
    logger.setLevel(level)  # clears logging's cache of enabled levels too
    _put_back_shared_filters(shared_filters)


# Looked up only once imported: before, it holds nothing to put back.
_WARNINGS_IGNORED = "tarnwick._common.warnings_ignored"


def _shared_filters():
    module = sys.modules.get(_WARNINGS_IGNORED)
    return {} if module is None else dict(module._held)


def _put_back_shared_filters(found):
    """``warnings_ignored``'s shared filters as the test found them, its lock
    free. A test that ended (by its time limit, say) leaving a call inside
    one, in a thread still running, left that filter in force for every
    later test of the category; one cut off holding the lock left every
    later call waiting for it for good."""
    module = sys.modules.get(_WARNINGS_IGNORED)
    if module is None:
        return
    if module._lock.locked():
        # A call still holding the old one gives back that one.
        module._lock = threading.Lock()
    left = [shared for key, shared in module._held.items() if found.get(key) is not shared]
    if not left:
        return
    for shared in left:
        for filters in (*shared.lists, warnings.filters):
            module._remove_by_identity(filters, shared.entry)
    module._held.clear()
    module._held.update(found)
    warnings._filters_mutated()


# A run that a test starts inside this one carries the run's mark, or one
# of its own, and leaves the check for processes outliving it to that test.
# The run's orphans still there this long after its end outlived it (a
# killed worker's joblib pool used to idle on for five minutes).
ORPHAN_SECONDS = 60
# =off turns that check off.
LEFTOVER_CHECK = "TARNWICK_TEST_LEFTOVER_CHECK"
_own_run_mark = None


def pytest_configure(config):
    global _own_run_mark
    if RUN_MARK not in os.environ and os.path.isdir("/proc") and os.environ.get(LEFTOVER_CHECK) != "off":
        _own_run_mark = os.environ[RUN_MARK] = uuid.uuid4().hex


@pytest.hookimpl(wrapper=True)
def pytest_fixture_setup(fixturedef, request):
    # A session fixture is set up in the setup of the first test that needs
    # it, and serves the whole run: what it starts (a server kept between
    # runs) is no test's.
    if fixturedef.scope != "session" or "PYTEST_CURRENT_TEST" not in os.environ:
        return (yield)
    test = os.environ.pop("PYTEST_CURRENT_TEST")
    try:
        return (yield)
    finally:
        os.environ["PYTEST_CURRENT_TEST"] = test


@pytest.hookimpl(trylast=True)  # after pytest-xdist has ended its workers
def pytest_sessionfinish(session, exitstatus):
    # Pools end with the session, not minutes after it.
    from worker_pools import stop_joblib_pool, stop_kept_fit_workers

    stop_kept_fit_workers()
    stop_joblib_pool()
    if _own_run_mark is not None:
        _fail_on_orphans_of_the_run(session)


def _left_over(pid):
    """Whether the run's process, outliving it, was left over by the tests:
    started in a test, or one of the package's own. Others (a plugin's
    daemon, a server that a session fixture keeps between runs, an agent
    that git started) may outlive the run on purpose."""
    try:
        return starting_test(pid) is not None or of_the_package(pid)
    except OSError:  # gone meanwhile
        return False


def _fail_on_orphans_of_the_run(session):
    """Fails the run if processes that it started, left over by its tests,
    outlive it, orphaned: a process still a child of this one is this one's
    to end. Those ending just now (the resource trackers of an ended pool)
    are waited for."""
    deadline = time.monotonic() + ORPHAN_SECONDS
    while True:
        left = [pid for pid in orphans_among(processes_marked(RUN_MARK, _own_run_mark)) if _left_over(pid)]
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    if not left:
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.line("")
        reporter.write_sep("=", "processes of this test run that outlived it: %d" % len(left), red=True)
        for pid in left:
            reporter.line(described(pid), red=True)
        reporter.line("(%s=off turns this check off)" % LEFTOVER_CHECK)
    if session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _seeds():
    # One seed by default; every seed in 0-99 with TARNWICK_TEST_SEEDS=all.
    return list(range(100)) if os.environ.get("TARNWICK_TEST_SEEDS") == "all" else [0]


@pytest.fixture(params=_seeds())
def rng(request):
    return np.random.default_rng(request.param)


@pytest.fixture
def yahoo_behind_dripping_proxy(monkeypatch):
    """yfinance's requests all go to a proxy on loopback that drips its
    headers (``loopback_servers.DrippingProxy``, yielded)."""
    from loopback_servers import DrippingProxy, serving
    from yfinance_loopback import route_yfinance_through

    with serving(DrippingProxy()) as proxy:
        route_yfinance_through(proxy.base_url, monkeypatch)
        yield proxy


@pytest.fixture
def own_workers_in_tmp_dir(tmp_path, monkeypatch):
    """The test runs in its own folder with fit workers of its own: those
    kept from earlier tests (they carry those tests' environment) are
    stopped first, and its own as it ends."""
    from worker_pools import stop_kept_fit_workers

    monkeypatch.chdir(tmp_path)
    stop_kept_fit_workers()
    yield
    stop_kept_fit_workers()


@pytest.fixture
def offline_in_tmp_dir(tmp_path, monkeypatch):
    """The test runs in its own folder (study files land there) and results
    tables get an empty benchmark series instead of a download."""
    import pandas as pd

    from tarnwick.utils.results import brummage

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(
        brummage, "download_benchmark_close",
        lambda start, end: pd.Series([], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64),
    )


@pytest.fixture
def package_logger():
    """The package's logger (named " "), its level put back as the test ends."""
    logger = logging.getLogger(" ")
    level = logger.level
    yield logger
    logger.setLevel(level)
