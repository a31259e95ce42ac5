"""The filter that a study call holds around an optuna call, in whatever
thread: it hides optuna's own warning and none of another thread's, and two
threads holding it at once leave the process's filters as they found them.

The filter is the process's: while a fit asked its trials in another thread
with ``("ignore", None, Warning)`` first, the main thread lost 7 to 23 % of
its own warnings, under ``catch_warnings(record=True)`` and
``simplefilter("always")`` too. Each case makes optuna's real call, and the
warning it hides is the one optuna gives there, from the module it names."""

import contextlib
import math
import threading
import types
import warnings

import optuna
import pytest
from optuna.exceptions import ExperimentalWarning

from tarnwick._common import warnings_ignored as warnings_ignored_module
from tarnwick._study import reading, runner, sampler, stale_trials, storage

BUDGET_SECONDS = 60.0
STUDY = "S"
# What the user's code raises in its own thread while a call holds its filter
# (an ExperimentalWarning of its own too: the user's own use of optuna).
USERS_CATEGORIES = [UserWarning, RuntimeWarning, DeprecationWarning, ExperimentalWarning]


@pytest.fixture
def study(tmp_path):
    """A study file with one completed trial, its storage open (heartbeats on)
    for the test: ``path``, ``storage``, ``study``."""
    path = str(tmp_path / "S.db")
    storage.make_whole_study_file(path, STUDY)
    with storage.open_study_storage(path) as opened:
        with quiet():
            study = optuna.load_study(study_name=STUDY, storage=opened)
            trial = study.ask()
            trial.suggest_float("x", 0.0, 1.0)
            study.tell(trial, 1.0)
        yield types.SimpleNamespace(path=path, storage=opened, study=study)


@contextlib.contextmanager
def quiet():
    """What the test sets up warns too: kept out of the run's report."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def a_fit_of(study):
    return types.SimpleNamespace(study=study.study, storage=types.SimpleNamespace(flush_params=lambda: None),
                                 heartbeat=set(), untold={})


def sampler_made(study):
    return lambda: sampler.make_sampler(69)


def storage_set_up(study):
    return lambda: storage.close_connections(storage.new_storage(study.path))


def trial_asked(study):
    return lambda: runner.ask_and_draw(a_fit_of(study), types.SimpleNamespace(draw=lambda trial: {}))


def trial_told(study):
    with quiet():
        trial = study.study.ask()
    return lambda: runner.tell(a_fit_of(study), trial, math.nan)


def stale_trials_swept(study):
    return lambda: stale_trials.fail_stale_trials(study.study, study.storage)


def best_params_read(study):
    return lambda: reading.read_best_params(study.path, STUDY)


# (the site, its module, the start of optuna's warning there: None where
# this optuna release gives none)
SITES = [
    (sampler_made, sampler, "Argument ``group`` is an experimental feature"),
    (storage_set_up, storage, "Argument ``heartbeat_interval`` is an experimental feature"),
    (trial_asked, runner, "Heartbeat of storage is supposed to be used with Study.optimize"),
    (trial_told, runner, "The value nan is not acceptable"),
    (stale_trials_swept, stale_trials, "optuna.storages._heartbeat.fail_stale_trials is experimental"),
    (best_params_read, reading, None),
]
SITE_IDS = ["sampler-made", "storage-set-up", "trial-asked", "trial-told", "stale-trials-swept", "best-params-read"]


def shown_without_the_filter(site_module, call, monkeypatch):
    with monkeypatch.context() as patches:
        patches.setattr(site_module, "warnings_ignored", lambda *args, **kwargs: contextlib.nullcontext())
        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("always")
            call()
    return [str(warning.message) for warning in shown]


class HeldInAThread:
    """``call()`` in a thread of its own, held as it is about to take its
    filter out (``hold()`` returns then) until ``release()``."""

    def __init__(self, call, monkeypatch):
        self._call = call
        self._thread = threading.Thread(target=self._run)
        self._holding, self._released = threading.Event(), threading.Event()
        self.errors = []
        real_leave = warnings_ignored_module._leave

        def leave_once_released(*key):
            if threading.current_thread() is self._thread and not self._holding.is_set():
                self._holding.set()
                assert self._released.wait(BUDGET_SECONDS), "never released"
            real_leave(*key)

        monkeypatch.setattr(warnings_ignored_module, "_leave", leave_once_released)

    def _run(self):
        try:
            self._call()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            self.errors.append(error)
        finally:
            self._holding.set()

    def hold(self):
        self._thread.start()
        assert self._holding.wait(BUDGET_SECONDS), "the call never came to its filter's end"

    def release(self):
        self._released.set()
        self._thread.join(BUDGET_SECONDS)
        assert not self._thread.is_alive(), "the call never ended"


@pytest.mark.parametrize("site, site_module, optunas_warning", SITES, ids=SITE_IDS)
def test_a_calls_filter_hides_optunas_warning_and_none_of_the_users_in_another_thread(
        site, site_module, optunas_warning, study, monkeypatch):
    if optunas_warning is not None:
        assert any(message.startswith(optunas_warning)
                   for message in shown_without_the_filter(site_module, site(study), monkeypatch))
    call = HeldInAThread(site(study), monkeypatch)
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        call.hold()
        try:
            for category in USERS_CATEGORIES:
                warnings.warn("the user's own", category)
        finally:
            call.release()
    assert call.errors == []
    # optuna's warning, given in the call's thread while the user's filters
    # were in force, is not among them.
    assert [(type(warning.message), str(warning.message)) for warning in shown] == [
        (category, "the user's own") for category in USERS_CATEGORIES]


class Meeting:
    """The first of two threads waits inside optuna's storage as a read makes
    it until the second is inside too; the second then waits there until the
    first has ended."""

    def __init__(self, monkeypatch):
        self.threads = []  # the first's, the second's
        self.first_inside, self.second_inside, self.first_ended = (threading.Event() for _ in range(3))
        meeting = self

        class MetInside(optuna.storages.RDBStorage):
            def __init__(self, *args, **kwargs):
                me = threading.current_thread()
                if me is meeting.threads[0] and not meeting.first_inside.is_set():
                    meeting.first_inside.set()
                    assert meeting.second_inside.wait(BUDGET_SECONDS), "the second never came in"
                elif me is meeting.threads[1] and not meeting.second_inside.is_set():
                    meeting.second_inside.set()
                    assert meeting.first_ended.wait(BUDGET_SECONDS), "the first never ended"
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(optuna.storages, "RDBStorage", MetInside)

    def run(self, call):
        outcomes = [None, None]

        def run(position):
            try:
                if position == 1:
                    assert self.first_inside.wait(BUDGET_SECONDS), "the first never came in"
                outcomes[position] = call()
            except BaseException as error:  # noqa: BLE001 - handed to the test
                outcomes[position] = error
            finally:
                if position == 0:
                    self.first_ended.set()

        self.threads[:] = [threading.Thread(target=run, args=(position,)) for position in range(2)]
        for thread in self.threads:
            thread.start()
        for thread in self.threads:
            thread.join(BUDGET_SECONDS)
        assert not any(thread.is_alive() for thread in self.threads), "a read never ended"
        return outcomes


def test_two_threads_reading_best_params_at_once_leave_the_filters_as_found(study, monkeypatch):
    # The first in leaving first: the order in which a save and put-back of
    # the whole list (catch_warnings) put the first one's filter back for good.
    found = list(warnings.filters)
    outcomes = Meeting(monkeypatch).run(best_params_read(study))
    assert outcomes == [study.study.best_params] * 2
    assert warnings.filters == found
