"""Forks made while a call on a factor waits for something that waits in
turn for the forking thread, or for the network, or while other threads
call on factors back to back; run as a process of its own, whose fork may
wait for good:

    python -c "import forks_beside_waiting_calls as f; f.main()" SCENARIO ARGUMENT...

SCENARIO names one of ``SCENARIOS``. The process prints, as its last line,
a JSON record of what came of it, for the test to check. Its own waits end
by BUDGET_SECONDS; a fork that waits for good keeps the process waiting,
and the test kills it at its cap, or, made by ``fork_within_cap``, ends the
process by FORK_CAP_SECONDS, every thread's stack on standard error."""

import contextlib
import faulthandler
import json
import logging
import multiprocessing
import os
import pickle
import select
import socket
import sys
import threading
import time
import types

import numpy as np
import pytest

import loopback_servers
from conftest import _loopback_only
from finml_fakes import FakeFeatureEngineer, SavedClassifier
from forks_beside_threads import CASES, Hold, let_go_once_the_fork_waits, zone_less
from loopback_servers import DrippingProxy, serving
from script_ending_beside_a_daemon import _offline_results
from tarnwick._common import fork_safe_locks
from tarnwick.factors.technical import _live
from tarnwick.factors.technical._shared_factor import factor_lock
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import _benchmark
from trading_params import add_best_trial
from yfinance_loopback import route_yfinance_through

BUDGET_SECONDS = 60.0
# Far above what a fork takes, and below the script's own waits: a fork that
# waits for a call held in one of them ends the process before the hold ends.
FORK_CAP_SECONDS = BUDGET_SECONDS / 2
N_BARS = 300
# Entries asked about in a backtest that map over a pool: each map forks its
# two workers, and each worker done is replaced by a fork of the pool's thread.
POOL_MAPS = 3
# Threads calling on factors of their own, beside the threads that fork.
BUSY_THREADS = 6
FORKING_THREADS = 2
FORKS_EACH = 12
# Factors idle while threads fork together: enough that the forks' takings of
# their locks overlap.
IDLE_FACTORS = 5000
# The budget of a fork's wait in the cases that hold a call past it.
TINY_FORK_WAIT_SECONDS = 0.05
REFUSED_CALLS = ("predict", "update", "get_full_backtest_results", "pickle.dumps")
# The budget of a fork's wait where it must not wait at all: a fork that
# waited would wait for good, and end the process at FORK_CAP_SECONDS.
NEVER_SECONDS = 3600.0
# How long a thread let go on by the fork's wait keeps running before its
# call goes on: far longer than a fork waits at a lock in one go, so that
# the fork no longer waits there once the call lets the lock go.
KEPT_RUNNING_SECONDS = 0.5
# The code a call on a factor is held in until the main thread's fork has
# returned, where a fork waits for no call: user code, and the network.
SECTIONS = ("the feature engineer", "the entry classifier", "the model load", "the benchmark download")
# Scenarios, or their argument, whose calls download the benchmark (from a
# server on loopback); the others' results have an empty benchmark.
DOWNLOADING = {"slow download", "the benchmark download"}
LOAD = "__check_and_load_optimal_entry_classifier"
STEP = "__get_positions_array_from_rolling_matrix_for_pairs_trading_serial_cointegration_factor"


def bars():
    """Bars that trade often and ask the entry classifier, and the next two."""
    frame = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 2, n_cointegrated_pairs=2, seed=5,
                             half_life_range=(2.0, 8.0))
    return frame.iloc[:N_BARS], zone_less(frame.iloc[N_BARS:])


def new_factor(name, frame, **finml):
    factor = Factor(name, frame, 1440, [], True, **finml)
    add_best_trial(factor)
    return factor


def call_on(factor, call):
    return getattr(factor, call)()


def square(number):
    return number * number


def mapped_over_a_fork_pool():
    # maxtasksperchild=1: the pool's own thread forks a new worker for each task done.
    with multiprocessing.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
        return pool.map(square, range(4))


class PoolClassifier(SavedClassifier):
    def __init__(self):
        super().__init__()
        self.maps = []

    def predict(self, one_row_df):
        if len(self.maps) < POOL_MAPS:
            self.maps.append(mapped_over_a_fork_pool())
        return super().predict(one_row_df)


class PoolFeatureEngineer(FakeFeatureEngineer):
    def __init__(self):
        super().__init__()
        self.maps = []

    def generate_features_for_pair_spreads(self, **window):
        if len(self.maps) < POOL_MAPS:
            self.maps.append(mapped_over_a_fork_pool())
        return super().generate_features_for_pair_spreads(**window)


def pool(mapper, call):
    """The classifier, or the feature engineer, maps over a fork pool in
    each of its first asks, inside ``call`` of the main thread."""
    frame, _ = bars()
    engineer, classifier = (PoolFeatureEngineer(), SavedClassifier()) if mapper == "feature engineer" else (
        FakeFeatureEngineer(), PoolClassifier())
    factor = new_factor("pooled", frame, finML_calverett=engineer, finML_optimal_entry_model=classifier)
    call_on(factor, call)
    return {"maps": (engineer if mapper == "feature engineer" else classifier).maps}


class Fork:
    """A fork by ``kind`` ("os.fork", or "fork": a multiprocessing Process of
    that start method) whose child sends what ``work()`` returned, or the
    error it raised, and ends."""

    def __init__(self, kind, work=lambda: None):
        self.read_end, write_end = os.pipe()
        started = time.monotonic()
        if kind == "os.fork":
            self.pid = os.fork()
            if self.pid == 0:
                self._answer(write_end, work)
            self.process = None
        else:
            self.process = multiprocessing.get_context(kind).Process(target=self._answer, args=(write_end, work))
            self.process.start()
        self.seconds = time.monotonic() - started
        os.close(write_end)

    @staticmethod
    def _answer(write_end, work):
        try:
            payload = ("returned", work())
        except BaseException as error:  # noqa: BLE001 - sent to the parent
            payload = ("raised", "%s: %s" % (type(error).__name__, error))
        with os.fdopen(write_end, "wb") as out:
            out.write(pickle.dumps(payload))
        os._exit(0)

    def answer(self):
        """The child's answer (None if it gave none within the budget), once it ended."""
        chunks, deadline = [], time.monotonic() + BUDGET_SECONDS
        while select.select([self.read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = os.read(self.read_end, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(self.read_end)
        if self.process is None:
            os.waitpid(self.pid, 0)
        else:
            self.process.join(BUDGET_SECONDS)
        return pickle.loads(b"".join(chunks)) if chunks else None


def fork_within_cap(kind, work=lambda: None):
    """A ``Fork`` whose fork must return within FORK_CAP_SECONDS: one that
    waits for good ends this process then (status 1), every thread's stack on
    standard error, instead of at the test's cap."""
    faulthandler.dump_traceback_later(FORK_CAP_SECONDS, exit=True)
    try:
        return Fork(kind, work)
    finally:
        faulthandler.cancel_dump_traceback_later()


def in_a_thread(call):
    """``call`` run in a thread; what it returned or raised, once joined."""
    outcome = []

    def run():
        try:
            call()
            outcome.append("returned")
        except BaseException as error:  # noqa: BLE001 - reported
            outcome.append("%s: %s" % (type(error).__name__, error))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def joined():
        thread.join(BUDGET_SECONDS)
        return outcome[0] if outcome else "still running"

    return joined


class GuardedClassifier(SavedClassifier):
    """Guards its model with a lock of the user's; ``waiting`` is set just
    before it asks for it."""

    def __init__(self):
        super().__init__()
        self.model_lock = threading.Lock()
        self.waiting = threading.Event()

    def predict(self, one_row_df):
        self.waiting.set()
        with self.model_lock:
            return super().predict(one_row_df)


def users_lock(call):
    """Another thread's ``call`` asks the classifier, which waits for the
    user's lock that the main thread holds while it forks."""
    frame, _ = bars()
    classifier = GuardedClassifier()
    factor = new_factor("guarded", frame, finML_calverett=FakeFeatureEngineer(), finML_optimal_entry_model=classifier)
    with classifier.model_lock:
        joined = in_a_thread(lambda: call_on(factor, call))
        assert classifier.waiting.wait(BUDGET_SECONDS), "the call never asked the classifier"
        child = Fork("fork")
    return {"child": child.answer(), "call": joined()}


def bare_calls(factor):
    """Calls that hold the factor's lock for no time, back to back."""
    for _ in range(1000):
        with factor_lock(factor):
            pass


def busy():
    """Threads that fork (os.fork), several times each, beside threads that
    call on factors of their own back to back; how long each fork took."""
    frame, _ = bars()
    factors = [new_factor("busy%d" % number, frame) for number in range(BUSY_THREADS)]
    stop, looping = threading.Event(), [threading.Event() for _ in factors]

    def calling(factor, looped):
        while not stop.is_set():
            bare_calls(factor)
            looped.set()

    callers = [in_a_thread(lambda f=factor, e=event: calling(f, e)) for factor, event in zip(factors, looping)]
    for event in looping:
        assert event.wait(BUDGET_SECONDS), "a busy thread never ended a call"
    together = threading.Barrier(FORKING_THREADS)
    forks = [[] for _ in range(FORKING_THREADS)]

    def forking(made):
        for _ in range(FORKS_EACH):
            # The threads' forks come together, each round.
            together.wait(BUDGET_SECONDS)
            made.append(Fork("os.fork"))

    forkers = [in_a_thread(lambda made=made: forking(made)) for made in forks]
    forked = [joined() for joined in forkers]
    stop.set()
    return {"forkers": forked, "busy threads": [joined() for joined in callers],
            "children": [fork.answer() for made in forks for fork in made],
            "fork seconds": [round(fork.seconds, 3) for made in forks for fork in made]}


@contextlib.contextmanager
def download_held():
    """The benchmark's download through a proxy on loopback that holds it
    until the proxy's ``release`` is set; yields the proxy."""
    # Neither the server nor the download gives up before the test's cap.
    loopback_servers.HEADER_DRIP_SECONDS = _benchmark.DOWNLOAD_DEADLINE_SECONDS = 10 * BUDGET_SECONDS
    settings = pytest.MonkeyPatch()  # set for the life of the process
    settings.setattr(socket.socket, "connect", _loopback_only)
    with serving(DrippingProxy()) as proxy:
        route_yfinance_through(proxy.base_url, settings)
        yield proxy


def slow_download(call):
    """Another thread's ``call`` waits for the benchmark's download, which a
    server on loopback holds until the fork has returned."""
    frame, _ = bars()
    factor = new_factor("downloading", frame)
    with download_held() as proxy:
        joined = in_a_thread(lambda: call_on(factor, call))
        assert proxy.asked.wait(BUDGET_SECONDS), "the call never asked for the benchmark"
        child = Fork("fork", lambda: refusal(lambda: factor.predict()))
        proxy.release.set()
        return {"child": child.answer(), "call": joined()}


def refusal(call):
    """How the call ended: [the error's name, whether a RuntimeError, its message], or "returned"."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - reported
        return [type(error).__name__, isinstance(error, RuntimeError), str(error)]
    return "returned"


def held_once(held):
    """The first time: sets ``held.asked``, then waits until ``held.released``."""
    if not held.asked.is_set():
        held.asked.set()
        assert held.released.wait(BUDGET_SECONDS), "the held call was never let go on"


class HeldClassifier(SavedClassifier):
    """Its first ask sets ``asked``, then waits until ``released``."""

    def __init__(self):
        super().__init__()
        self.asked, self.released = threading.Event(), threading.Event()

    def predict(self, one_row_df):
        held_once(self)
        return super().predict(one_row_df)


class HeldFeatureEngineer(FakeFeatureEngineer):
    """Its first call sets ``asked``, then waits until ``released``."""

    def __init__(self):
        super().__init__()
        self.asked, self.released = threading.Event(), threading.Event()

    def generate_features_for_pair_spreads(self, **window):
        held_once(self)
        return super().generate_features_for_pair_spreads(**window)


class HeldLoadClassifier(SavedClassifier):
    """Its first load of the saved model once ``armed`` (the factor's
    constructor loads it first) sets ``asked``, then waits until ``released``."""

    def __init__(self):
        super().__init__()
        self.asked, self.released = threading.Event(), threading.Event()
        self.armed = False


def _load_held_once_armed(self, factor_name):
    if self.armed:
        held_once(self)
    return getattr(SavedClassifier, LOAD)(self, factor_name)


setattr(HeldLoadClassifier, LOAD, _load_held_once_armed)


def mid_call(held, fork_kind):
    """The main thread forks while another thread is held in a call on a
    factor (in the classifier, or in the package's own code past a tiny
    budget for the fork's wait) and lets it go on once the fork returned:
    what the child's calls on that factor, and on an idle one, give; then
    the parent's calls on it."""
    frame, new = bars()
    idle = new_factor("idle", frame)
    expected = idle.predict(return_arrays=True)
    if held == "the classifier":
        classifier = HeldClassifier()
        factor = new_factor("held", frame, finML_calverett=FakeFeatureEngineer(), finML_optimal_entry_model=classifier)
        joined = in_a_thread(lambda: factor.predict())
        reached, release = classifier.asked, classifier.released
    else:
        fork_safe_locks.FORK_WAIT_SECONDS = TINY_FORK_WAIT_SECONDS
        before_calls, held_call, _, make_hold, _, _ = CASES[held]
        factor = new_factor("held", frame)
        factor.predict()
        for before in before_calls:
            before(factor, new)
        hold = make_hold()
        joined = in_a_thread(lambda: hold.run(lambda: held_call(factor, new)))
        reached, release = hold.reached, hold.released
    assert reached.wait(BUDGET_SECONDS), "the call was never held"

    def in_the_child():
        calls = {
            "predict": lambda: factor.predict(),
            "update": lambda: factor.update(new[1:2]),
            "get_full_backtest_results": lambda: factor.get_full_backtest_results(),
            "pickle.dumps": lambda: pickle.dumps(factor),
        }
        answers = {name: refusal(calls[name]) for name in REFUSED_CALLS}
        predicted = idle.predict(return_arrays=True)
        answers["idle factor"] = "as in the parent" if np.array_equal(predicted, expected) else repr(predicted)
        return answers

    child = Fork(fork_kind, in_the_child)
    release.set()
    call = joined()
    return {"child": child.answer(), "held call": call,
            "parent's factor after": refusal(lambda: (factor.predict(), factor.get_full_backtest_results()))}


def idle_factors_refused(factors):
    refused = 0
    for factor in factors:
        try:
            with factor_lock(factor):
                pass
        except fork_safe_locks.InheritedMidCall:
            refused += 1
    return refused


def forks_together():
    """Threads that fork (os.fork) at the same moment, round after round,
    while no call is made on any factor; how many idle factors each child
    refuses."""
    # Only their locks matter to the forks: no bars are needed.
    factors = [object.__new__(Factor) for _ in range(IDLE_FACTORS)]
    for factor in factors:
        factor_lock(factor)
    together = threading.Barrier(FORKING_THREADS)
    forks = [[] for _ in range(FORKING_THREADS)]

    def forking(made):
        for _ in range(FORKS_EACH):
            together.wait(BUDGET_SECONDS)
            made.append(Fork("os.fork", lambda: idle_factors_refused(factors)))

    forked = [joined() for joined in [in_a_thread(lambda made=made: forking(made)) for made in forks]]
    return {"forkers": forked, "children": [fork.answer() for made in forks for fork in made]}


@contextlib.contextmanager
def predict_held_in(section):
    """A factor, and the events of a predict() on it held in ``section``: set
    once the call is held there, and the one that lets it go on."""
    frame, _ = bars()
    if section == "the benchmark download":
        with download_held() as proxy:
            yield new_factor("held", frame), proxy.asked, proxy.release
        return
    engineer = HeldFeatureEngineer() if section == "the feature engineer" else FakeFeatureEngineer()
    classifier = {"the entry classifier": HeldClassifier, "the model load": HeldLoadClassifier}.get(
        section, SavedClassifier)()
    factor = new_factor("held", frame, finML_calverett=engineer, finML_optimal_entry_model=classifier)
    if section == "the model load":
        classifier.armed = True
    held = engineer if section == "the feature engineer" else classifier
    yield factor, held.asked, held.released


def held_in_a_section(section):
    """Another thread's predict() is held in ``section`` (see SECTIONS) until
    the main thread's fork has returned: a fork that waited for that call
    would wait for good."""
    fork_safe_locks.FORK_WAIT_SECONDS = NEVER_SECONDS
    with predict_held_in(section) as (factor, reached, release):
        joined = in_a_thread(lambda: factor.predict())
        assert reached.wait(BUDGET_SECONDS), "the call never came to %s" % section
        child = fork_within_cap("fork", lambda: refusal(lambda: factor.predict()))
        release.set()
        return {"child": child.answer(), "call": joined()}


class KeptRunningOnceSet(threading.Event):
    """An event whose waiter, once it is set, runs on for KEPT_RUNNING_SECONDS
    (keeping the GIL, where threads switch only as they wait) before its wait
    returns."""

    def wait(self, timeout=None):
        if not super().wait(timeout):
            return False
        until = time.monotonic() + KEPT_RUNNING_SECONDS
        while time.monotonic() < until:
            pass
        return True


def back_to_back():
    """Another thread's update() is held until the main thread's fork waits
    for it; then that thread calls update() again at once, held until the
    fork has returned. The second call must wait at its entry for the fork,
    which takes the factor's lock between the two: its child then uses the
    factor. Had the second call taken the lock first, the fork would wait
    for good.

    Threads switch only as they wait, and the first call ends long after the
    fork began to wait for it: the fork then waits for the GIL, not at the
    lock, as the lock goes free, and the second call is the first to reach
    it, as a thread calling back to back often was on a busy machine."""
    fork_safe_locks.FORK_WAIT_SECONDS = NEVER_SECONDS
    sys.setswitchinterval(BUDGET_SECONDS)
    frame, new = bars()
    factor = new_factor("called back to back", frame)
    first = Hold(_live._append_block, "return")
    first.released = KeptRunningOnceSet()
    second = Hold(_live._append_block, "line", "bars = _bar_checks.checked_bars(")

    def updates():
        first.run(lambda: factor.update(new[0:1]))
        second.run(lambda: factor.update(new[1:2]))

    joined = in_a_thread(updates)
    assert first.reached.wait(BUDGET_SECONDS), "the first update() was never held"
    forked, seen = threading.Event(), []
    letting_go = in_a_thread(lambda: let_go_once_the_fork_waits(first, forked, Fork.__init__.__code__, False, seen))
    child = fork_within_cap("os.fork", lambda: refusal(lambda: factor.predict()))
    forked.set()
    second.released.set()
    return {"child": child.answer(), "updates": joined(), "letting go": letting_go(), "seen": seen}


class ForkingInItsStep(Factor):
    """The factor whose live step, inside predict(), waits once until
    ``hold.released``, then forks (os.fork): the child answers
    ``refusal(self.in_the_child)``, the fork is kept in ``forks``."""


def _fork_then_step(self, *args):
    if not self.hold.reached.is_set():
        self.hold.reached.set()
        assert self.hold.released.wait(BUDGET_SECONDS), "the step was never let go on"
        self.forks.append(Fork("os.fork", lambda: refusal(self.in_the_child)))
    return getattr(Factor, STEP)(self, *args)


setattr(ForkingInItsStep, STEP, _fork_then_step)


def forks_inside_and_beside_a_call():
    """Another thread forks from inside its predict() (a subclass's live step:
    a fork from the feature engineer or the classifier is in code a fork does
    not wait for anyway) while the main thread's fork waits for that call:
    neither fork may wait for the other. Each child predicts with an idle
    factor."""
    fork_safe_locks.FORK_WAIT_SECONDS = NEVER_SECONDS
    # Threads switch only as they wait: the main thread's fork is seen in its
    # hooks only once it waits there for the call, its turn taken, and the
    # other thread's fork comes then.
    sys.setswitchinterval(BUDGET_SECONDS)
    frame, _ = bars()
    idle = new_factor("idle", frame)
    factor = ForkingInItsStep("forking", frame, 1440, [], True)
    add_best_trial(factor)
    factor.hold = types.SimpleNamespace(reached=threading.Event(), released=threading.Event())
    factor.forks, factor.in_the_child = [], lambda: idle.predict()
    joined = in_a_thread(lambda: factor.predict())
    assert factor.hold.reached.wait(BUDGET_SECONDS), "the call never came to its step"
    forked, seen = threading.Event(), []
    letting_go = in_a_thread(
        lambda: let_go_once_the_fork_waits(factor.hold, forked, Fork.__init__.__code__, False, seen))
    child = fork_within_cap("os.fork", lambda: refusal(lambda: idle.predict()))
    forked.set()
    call = joined()
    return {"children": [child.answer()] + [fork.answer() for fork in factor.forks], "call": call,
            "letting go": letting_go(), "seen": seen}


SCENARIOS = {"pool": pool, "user's lock": users_lock, "busy": busy, "slow download": slow_download,
             "mid-call": mid_call, "forks together": forks_together, "held in a section": held_in_a_section,
             "back to back": back_to_back, "forks inside and beside a call": forks_inside_and_beside_a_call}


def main():
    logging.getLogger(" ").setLevel(logging.ERROR)
    if not DOWNLOADING.intersection(sys.argv[1:]):
        _offline_results()
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        record = SCENARIOS[sys.argv[1]](*sys.argv[2:])
    print(json.dumps(record))
