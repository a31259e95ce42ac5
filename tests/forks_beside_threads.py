"""A fork while another thread is held inside one of the package's calls, and
what the child then does with the factor it inherited: run as a process of
its own, whose child may wait for good on a lock left held, by

    python -c "import forks_beside_threads; forks_beside_threads.main()" CASE FORK [press]

CASE names the held call (``CASES``), FORK is "os.fork" or "fork" (a
multiprocessing Process of that start method); with "press", Ctrl-C reaches
the main thread while its fork waits for the held call. The held thread goes
on once the fork waits for it (the forking thread stands in the package's
code inside the fork), or once the fork is over where it does not wait. The
process prints "ok", or fails naming what went wrong: a child that did not
answer within BUDGET_SECONDS is killed and said to wait for good."""

import inspect
import logging
import multiprocessing
import os
import pickle
import select
import signal
import sys
import threading
import time
import traceback
import warnings

import numpy as np
import pandas as pd
from optuna.exceptions import ExperimentalWarning

import tarnwick
from tarnwick._common import fork_safe_locks
from tarnwick._common import warnings_ignored as warnings_module
from tarnwick.factors.technical import _appended_bars, _shared_factor, _signal
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage
from trading_params import add_best_trial

BUDGET_SECONDS = 60.0
N_BARS = 300
UNIVERSE = "forked"
BAR_ARRAYS = ("_data_datetime_array", "_data_matrix", "_close_columns_only_data_matrix_array",
              "_raw_positions_matrix_array")
PACKAGE_DIR = os.path.dirname(os.path.abspath(tarnwick.__file__)) + os.sep
# The filter that the package's reads of a study put first.
READ_FILTER = (ExperimentalWarning, "", r"optuna\.")


def line_of(function, text):
    lines, first = inspect.getsourcelines(function)
    return first + next(number for number, line in enumerate(lines) if text in line)


class Hold:
    """Holds the thread that runs ``call`` once, where the code of
    ``function`` meets ``event`` (a "line" at the line holding ``text``, or
    its "return"), until ``released``."""

    def __init__(self, function, event, text=None):
        self.code = function.__code__
        self.event = event
        self.line = None if text is None else line_of(function, text)
        self.reached = threading.Event()
        self.released = threading.Event()

    def _in_the_code(self, frame, event, arg):
        if event == self.event and self.line in (None, frame.f_lineno) and not self.reached.is_set():
            self.reached.set()
            assert self.released.wait(BUDGET_SECONDS), "the held call was never let go on"
        return self._in_the_code

    def _any_call(self, frame, event, arg):
        return self._in_the_code if frame.f_code is self.code else None

    def run(self, call):
        sys.settrace(self._any_call)
        try:
            call()
        finally:
            sys.settrace(None)


def zone_less(frame):
    return frame.set_axis(frame.index.tz_convert("UTC").tz_localize(None))


def bars_seen(factor):
    return {name: len(getattr(factor, name)) for name in BAR_ARRAYS} | {"bars": factor._datetime_length}


def bars_as_after_the_call(seen, factor):
    # One row per bar, as many as the parent's factor holds after the held call.
    return set(seen.values()) == {factor._datetime_length}


def filter_seen(factor):
    shared = warnings_module._held.get(READ_FILTER)
    return {"held": shared is not None,
            "listed": shared is not None and any(entry is shared.entry for entry in warnings.filters)}


def filter_whole(seen, factor):
    # Listed exactly while its record is held.
    return seen["held"] == seen["listed"]


def read_filter_entered():
    with warnings_module.warnings_ignored(*READ_FILTER):
        pass


def update_once(factor, new):
    factor.update(new[0:1])


def predict(factor, new):
    return factor.predict(return_arrays=True)


def next_bar(factor, new):
    """The bar after the factor's latest."""
    given = factor._datetime_length - N_BARS
    factor.update(new[given:given + 1])


# Each case: the calls made before the held one, the held call and whether
# it is one on the factor, where it is held (where its change is half made),
# what the child reads first, and whether that is whole. The child then gives
# the factor the next bar and predicts.
CASES = {
    "update": (
        (), update_once, True,
        lambda: Hold(_appended_bars.append_bars, "line", "factor._close_columns_only_data_matrix_array = "),
        bars_seen, bars_as_after_the_call),
    "predict with its backtest": (
        (update_once,), predict, True,
        # The backtest's walk has just made its fresh per-pair state.
        lambda: Hold(_signal.intialize_pair_state, "return"),
        bars_seen, bars_as_after_the_call),
    "a fit's copy": (
        (), lambda factor, new: _shared_factor.copy_for_runs(factor), False,
        lambda: Hold(_shared_factor.copy_for_runs, "line", "runs.__dict__.update(factor.__dict__)"),
        bars_seen, bars_as_after_the_call),
    "the warning filters": (
        (), lambda factor, new: read_filter_entered(), False,
        # Taken out of the list, not yet put back first.
        lambda: Hold(warnings_module._enter, "line", "filters.insert(0, shared.entry)"),
        filter_seen, filter_whole),
}


def in_a_fork_of_the_package(thread_id, forking_code):
    """Whether the thread stands in the package's code called inside the
    fork made by ``forking_code``: its at-fork hooks."""
    frame = sys._current_frames().get(thread_id)
    above = []
    while frame is not None and frame.f_code is not forking_code:
        above.append(frame.f_code.co_filename)
        frame = frame.f_back
    return frame is not None and any(name.startswith(PACKAGE_DIR) for name in above)


def let_go_once_the_fork_waits(hold, forked, forking_code, press, seen):
    """Lets the held call go on once the main thread's fork waits for it, or
    once that fork is over. With ``press``, Ctrl-C reaches the main thread
    first, while its fork waits."""
    deadline = time.monotonic() + BUDGET_SECONDS
    main = threading.main_thread().ident
    while not forked.is_set() and time.monotonic() < deadline:
        if in_a_fork_of_the_package(main, forking_code):
            seen.append("the fork waited")
            if press:
                signal.pthread_kill(main, signal.SIGINT)
            break
        time.sleep(0.001)  # polled: a thread's wait for a lock tells nobody
    hold.released.set()


def answer(write_end, factor, view, new):
    """The child's answer: what it saw first, then its prediction after the
    next bar, or the error it met."""
    try:
        seen = view(factor)
        next_bar(factor, new)
        payload = ("answered", seen, predict(factor, new))
    except BaseException:  # noqa: BLE001 - sent to the parent
        payload = ("raised", traceback.format_exc(), None)
    with os.fdopen(write_end, "wb") as out:
        out.write(pickle.dumps(payload))
    os._exit(0)


def answer_of(pid, read_end):
    """The forked child ``pid``'s short answer through the pipe; a child that
    does not answer within BUDGET_SECONDS is killed and the script fails,
    saying it waits for good."""
    if not select.select([read_end], [], [], BUDGET_SECONDS)[0]:
        os.kill(pid, signal.SIGKILL)
        sys.exit("the child did not answer within %g s: it waits for good" % BUDGET_SECONDS)
    answer = os.read(read_end, 1000).decode()
    assert os.waitpid(pid, 0)[1] == 0
    return answer


def read_answer(read_end):
    chunks, deadline = [], time.monotonic() + BUDGET_SECONDS
    while True:
        if not select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))[0]:
            return None
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            return pickle.loads(b"".join(chunks)) if chunks else ("exited", "without a word", None)
        chunks.append(chunk)


def own_prediction(frame, new, calls):
    """What a factor of its own predicts after ``calls``, made in one thread."""
    factor = Factor(UNIVERSE, frame, 1440, [], True)
    factor.predict()
    for call in calls:
        call(factor, new)
    return factor.predict(return_arrays=True)


def main():
    case, fork_kind = sys.argv[1:3]
    press = sys.argv[3:] == ["press"]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # The fork waits for the held call as long as anything here waits: with
    # the default budget, a releaser slowed by load let it lapse.
    fork_safe_locks.FORK_WAIT_SECONDS = BUDGET_SECONDS
    logging.getLogger(" ").setLevel(logging.ERROR)
    # Results tables get an empty benchmark series instead of a download.
    brummage.download_benchmark_close = lambda start, end: pd.Series(
        [], index=pd.DatetimeIndex([], dtype="datetime64[ns]"), dtype=np.float64)
    before_calls, held_call, on_the_factor, make_hold, view, whole = CASES[case]
    all_bars = make_ohlcv_frame(n_securities=4, n_bars=N_BARS + 2, n_cointegrated_pairs=2, seed=5)
    frame, new = all_bars.iloc[:N_BARS], zone_less(all_bars.iloc[N_BARS:])
    factor = Factor(UNIVERSE, frame, 1440, [], True)
    add_best_trial(factor)
    factor.predict()
    for call in before_calls:
        call(factor, new)

    hold, forked, seen = make_hold(), threading.Event(), []
    read_end, write_end = os.pipe()

    def fork_here():
        if fork_kind == "os.fork":
            pid = os.fork()
            if pid == 0:
                answer(write_end, factor, view, new)
            return pid
        child = multiprocessing.get_context(fork_kind).Process(
            target=answer, args=(write_end, factor, view, new))
        child.start()
        return child

    holder = threading.Thread(target=hold.run, args=(lambda: held_call(factor, new),), daemon=True)
    holder.start()
    assert hold.reached.wait(BUDGET_SECONDS), "the held call never came to its hold"
    releaser = threading.Thread(target=let_go_once_the_fork_waits,
                                args=(hold, forked, fork_here.__code__, press, seen), daemon=True)
    releaser.start()
    interrupted = False
    child = None
    try:
        child = fork_here()
    except KeyboardInterrupt:
        interrupted = True
    forked.set()
    os.close(write_end)
    outcome = read_answer(read_end)
    if outcome is None:
        if isinstance(child, int):
            os.kill(child, signal.SIGKILL)
        elif child is not None:
            child.kill()
    hold.released.set()
    holder.join(BUDGET_SECONDS)
    releaser.join(BUDGET_SECONDS)
    assert outcome is not None, "the child did not answer within %g s: it waits for good" % BUDGET_SECONDS
    assert outcome[0] == "answered", outcome[1]
    if isinstance(child, int):
        assert os.waitpid(child, 0)[1] == 0
    elif child is not None:
        child.join(BUDGET_SECONDS)
        assert child.exitcode == 0, child.exitcode
    assert seen == ["the fork waited"], "the fork did not wait for the held call"
    assert interrupted == press, "a Ctrl-C while the fork waited was lost" if press else "a Ctrl-C came from nowhere"

    # Whole, as after the call that the fork waited for.
    assert whole(outcome[1], factor), "the child saw half a change: %r" % (outcome[1],)
    # The factor's lock is free in the parent too.
    assert _shared_factor.factor_lock(factor).acquire(timeout=BUDGET_SECONDS), "the parent's factor stayed locked"
    _shared_factor.factor_lock(factor).release()
    calls = (*before_calls, *((held_call,) if on_the_factor else ()), next_bar)
    np.testing.assert_array_equal(outcome[2], own_prediction(frame, new, calls))
    print("ok")
