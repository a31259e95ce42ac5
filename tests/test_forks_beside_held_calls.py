"""A fork beside calls on factors that it must not wait for returns, however
long its budget, and its child uses the factors that were whole.

A fork waits for the calls in flight within a budget, holding new calls at
their entry meanwhile so that those in flight drain; it does not wait at all
for a call running user code (the feature engineer, the entry classifier,
its model load) or downloading the benchmark, nor for a call of a thread
that is forking itself. Each case gives the fork a budget it never sees the
end of (``NEVER_SECONDS``) and holds the call until the fork has returned:
a fork that waited for it would wait for good. Without the hold at the
entry, a thread calling back to back kept a fork from the factor's lock
until its budget ran out and the child refused the factor; without the
sections it does not wait for, a fork waited its whole budget for user code
or a download; two threads forking at once, one from inside its own call,
each waited for the other.

Each case runs in a process of its own (``forks_beside_waiting_calls``): a
fork that waits for good ends it at ``FORK_CAP_SECONDS``, with every
thread's stack on its standard error."""

import pytest

from forks_beside_waiting_calls import SECTIONS
from test_fork_never_waits_for_good import assert_refused, run_case  # noqa: F401 - run_case is a fixture


def test_a_call_made_back_to_back_waits_for_the_fork_and_the_child_uses_the_factor(run_case):
    # The fork waits for a thread's update(), which ends and calls update()
    # again at once; the second call is held until the fork has returned.
    record = run_case("back to back")
    assert record["seen"] == ["the fork waited"]
    assert record["child"] == ["returned", "returned"]
    assert record["updates"] == "returned"


@pytest.mark.parametrize("section", SECTIONS)
def test_a_fork_waits_for_no_call_in_user_code_or_the_download_and_its_child_refuses_the_factor(run_case, section):
    record = run_case("held in a section", section)
    status, predicted = record["child"]
    assert status == "returned", predicted
    assert_refused(predicted)
    assert record["call"] == "returned"


def test_a_thread_forking_from_inside_its_call_and_a_fork_waiting_for_that_call_both_return(run_case):
    # A subclass's live step forks, inside predict(), once the main thread's
    # fork has its turn and waits for that call.
    record = run_case("forks inside and beside a call")
    assert record["seen"] == ["the fork waited"]
    assert record["children"] == [["returned", "returned"]] * 2
    assert record["call"] == "returned"
