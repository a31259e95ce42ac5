"""Fits in two threads at once leave the process's warning filters as they
found them: a warning the user's code raises after them is shown.

The two fits meet inside a library call that a fit silences warnings
around: the second one starts while the first waits inside it, and the
first then leaves it and finishes before the second leaves. In that order a
save and put-back of the whole list of filters (``catch_warnings``) left
the first one's filter behind for good; fits started at one instant left
the list changed in 39 of 40 rounds."""

import logging
import threading
import warnings

import optuna
import pytest

from tarnwick._study import sampler, stale_trials, storage
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor as Factor
from tarnwick.synthetic import make_ohlcv_frame

pytestmark = pytest.mark.usefixtures("offline_in_tmp_dir")

BUDGET_SECONDS = 120.0
ROUNDS = 2


@pytest.fixture(scope="module")
def frame():
    return make_ohlcv_frame(n_securities=2, n_bars=300, n_cointegrated_pairs=1, seed=5)


@pytest.fixture(autouse=True)
def _quiet_trials(package_logger):
    package_logger.setLevel(logging.WARNING)


@pytest.fixture
def filters_of_the_test():
    # Every warning shown once per place, whatever the process had; put back after.
    with warnings.catch_warnings():
        warnings.resetwarnings()
        warnings.simplefilter("default")
        yield


class Meeting:
    """The first fit waits inside its first call of a library function until
    the second fit, started meanwhile, is inside its own; the first fit then
    goes on to its end before the second goes on."""

    def __init__(self):
        self.first_inside = threading.Event()
        self._second_inside = threading.Event()
        self.first_ended = threading.Event()
        self.threads = []  # the first fit's, the second fit's

    def around(self, function):
        def met_inside(*args, **kwargs):
            me = threading.current_thread()
            if me is self.threads[0] and not self.first_inside.is_set():
                self.first_inside.set()
                assert self._second_inside.wait(BUDGET_SECONDS), "the second fit never came in"
            elif me is self.threads[1] and not self._second_inside.is_set():
                self._second_inside.set()
                assert self.first_ended.wait(BUDGET_SECONDS), "the first fit never ended"
            return function(*args, **kwargs)

        return met_inside


def meet_in_optuna_study(name):
    def patch(monkeypatch, meeting):
        monkeypatch.setattr(optuna.study.Study, name, meeting.around(getattr(optuna.study.Study, name)))

    return patch


def meet_in_the_sampler_making(monkeypatch, meeting):
    monkeypatch.setattr(sampler, "TPESampler", meeting.around(sampler.TPESampler))


def meet_in_the_stale_trial_sweep(monkeypatch, meeting):
    # Around the step that calls optuna's sweep, which names its caller as
    # where its warning comes from: the step, as in a fit.
    monkeypatch.setattr(stale_trials, "one_step", meeting.around(stale_trials.one_step))


def meet_in_the_storage_set_up(monkeypatch, meeting):
    monkeypatch.setattr(storage, "_with_set_up_retries", meeting.around(storage._with_set_up_retries))


@pytest.mark.parametrize("meet_inside", [
    meet_in_optuna_study("ask"),
    meet_in_optuna_study("tell"),
    meet_in_the_sampler_making,
    meet_in_the_stale_trial_sweep,
    meet_in_the_storage_set_up,
], ids=["ask", "tell", "sampler making", "stale-trial sweep", "storage set-up"])
def test_fits_in_two_threads_leave_the_filters_and_show_a_later_warning_of_the_main_thread(
    frame, monkeypatch, filters_of_the_test, meet_inside
):
    # A process's first fit imports libraries that add filters of their own.
    Factor("first-use", frame, 1440, [], True).fit(1)
    found = list(warnings.filters)
    # The first round makes the study file, the next one opens it.
    for round_number in range(ROUNDS):
        with monkeypatch.context() as patches:
            meeting = Meeting()
            meet_inside(patches, meeting)
            outcomes = fits_in_two_threads(frame, meeting)
        assert outcomes == ["fitted", "fitted"]
        assert warnings.filters == found, "round %d" % round_number
        with warnings.catch_warnings(record=True) as shown:
            warnings.warn("the user's own warning", UserWarning)
        assert [str(warning.message) for warning in shown] == ["the user's own warning"], "round %d" % round_number


def fits_in_two_threads(frame, meeting):
    """Two factors of one study fitting one trial each, the second started
    once the first is inside the call where they meet."""
    factors = [Factor("shared", frame, 1440, [], True) for _ in range(2)]
    outcomes = [None, None]

    def fit(position):
        try:
            if position == 1:
                assert meeting.first_inside.wait(BUDGET_SECONDS), "the first fit never came in"
            factors[position].fit(1)
            outcomes[position] = "fitted"
        except BaseException as error:  # noqa: BLE001 - the test fails on it
            outcomes[position] = error
        finally:
            if position == 0:
                meeting.first_ended.set()

    meeting.threads[:] = [threading.Thread(target=fit, args=(position,)) for position in range(2)]
    for thread in meeting.threads:
        thread.start()
    for thread in meeting.threads:
        thread.join()
    return outcomes
