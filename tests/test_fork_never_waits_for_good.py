"""A fork never waits for good for another thread's call on a factor.

A call holds its factor's lock throughout, across the feature engineer and
the entry classifier (user code), the benchmark's download and waits on
pools. A fork used to wait for every factor's lock without bound: whenever
the call waited, directly or not, for the forking thread, the process hung
for good. So did a fork pool's thread replacing a worker while the
classifier mapped over that pool, a fork made holding the lock that the
classifier waited for, a fork beside a download that the network held, and
two threads forking at once beside busy ones. Now a fork waits a moment for
the calls in flight, and not at all for user code or a download; its child
refuses a factor whose call it did not wait for, and says what to do.

Each case runs in a process of its own (``forks_beside_waiting_calls``),
killed at the cap: a fork that waits for good fails the test instead of
holding it."""

import pytest

from forks_beside_waiting_calls import BUSY_THREADS, FORKING_THREADS, FORKS_EACH, POOL_MAPS, REFUSED_CALLS
from study_processes import record_of_each_case

SCRIPT = "import forks_beside_waiting_calls as script; script.main()"
CASE_MARK = "TARNWICK_TEST_FORK_CASE_MARK"
# Far above what a fork takes on any machine: a guard against a hang only.
FORK_GUARD_SECONDS = 30.0
CALLS = ("predict", "get_full_backtest_results")
# What the child's refusal tells the user.
REFUSAL_WORDS = ("in use by another thread", "Pickle the factor in the parent", "build it anew")


@pytest.fixture
def run_case(tmp_path):
    """Runs a case's process to its end within the cap; its record."""
    with record_of_each_case(SCRIPT, tmp_path, CASE_MARK, "the case (a fork that waited for good)",
                             MPLBACKEND="Agg") as run:
        yield run


def assert_refused(outcome):
    assert isinstance(outcome, list), outcome
    name, is_runtime_error, message = outcome
    assert (name, is_runtime_error) == ("InheritedMidCall", True), outcome
    for words in REFUSAL_WORDS:
        assert words in message, message


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("mapper", ["classifier", "feature engineer"])
def test_user_code_mapping_over_a_fork_pool_inside_a_call_completes(run_case, mapper, call):
    # The pool's own thread forks a new worker for each task done, while the
    # call waits in the main thread for the map.
    assert run_case("pool", mapper, call) == {"maps": [[0, 1, 4, 9]] * POOL_MAPS}


@pytest.mark.parametrize("call", CALLS)
def test_a_fork_made_holding_the_users_lock_that_the_classifier_waits_for_completes(run_case, call):
    assert run_case("user's lock", call) == {"child": ["returned", None], "call": "returned"}


def test_forks_of_two_threads_beside_threads_calling_back_to_back_complete(run_case):
    # Two forks at once used to take some of the factors' locks each, then
    # wait for good for each other's.
    record = run_case("busy")
    print("fork seconds:", record["fork seconds"])
    assert record["forkers"] == ["returned"] * FORKING_THREADS
    assert record["busy threads"] == ["returned"] * BUSY_THREADS
    assert record["children"] == [["returned", None]] * (FORKING_THREADS * FORKS_EACH)
    assert max(record["fork seconds"]) < FORK_GUARD_SECONDS, record["fork seconds"]


def test_threads_forking_at_once_leave_every_idle_factor_usable_in_their_children(run_case):
    # Each fork took part of the factors' locks and waited for the rest,
    # which the other fork held as calls in flight: its child refused them.
    record = run_case("forks together")
    assert record["forkers"] == ["returned"] * FORKING_THREADS
    assert record["children"] == [["returned", 0]] * (FORKING_THREADS * FORKS_EACH)


@pytest.mark.parametrize("call", CALLS)
def test_a_fork_beside_a_call_waiting_for_the_benchmark_download_completes(run_case, call):
    # The server holds the download until the fork has returned.
    record = run_case("slow download", call)
    assert record["call"] == "returned"
    status, predicted = record["child"]
    assert status == "returned", predicted
    assert_refused(predicted)


@pytest.mark.parametrize("held, fork", [("the classifier", "os.fork"), ("the classifier", "fork"),
                                        ("update", "fork"), ("predict with its backtest", "os.fork")])
def test_a_child_refuses_a_factor_inherited_mid_call_and_keeps_an_idle_one(run_case, held, fork):
    # Held in user code, or in the package's code past the fork's budget,
    # until the fork has returned.
    record = run_case("mid-call", held, fork)
    status, answers = record["child"]
    assert status == "returned", answers
    for call in REFUSED_CALLS:
        assert_refused(answers[call])
    assert answers["idle factor"] == "as in the parent"
    assert record["held call"] == "returned"
    assert record["parent's factor after"] == "returned"
