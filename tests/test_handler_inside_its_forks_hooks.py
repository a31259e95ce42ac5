"""Code that the forking thread runs inside its own fork's hooks never waits
for that fork.

Python runs a signal handler in the main thread at its next step, and a
collection may run a ``__del__`` at any step: both can run while the
thread's fork runs its at-fork hooks. A handler that pickled the live
factor or gave it a bar there waited for good at the gate that holds new
calls while a fork waits, or at a lock the fork had taken; one that forked
waited for its own fork's turn. And a handler that forked in the middle of
update() gave its child the factor half changed without a word. Each case
runs in a process of its own, killed at the cap."""

import pytest

from handlers_inside_a_fork import ACTIONS, STAGES
from study_processes import record_of_each_case

SCRIPT = "import handlers_inside_a_fork as script; script.main()"
CASE_MARK = "TARNWICK_TEST_HANDLER_CASE_MARK"


@pytest.fixture
def run_case(tmp_path):
    """Runs a case's process to its end within the cap; its record."""
    with record_of_each_case(SCRIPT, tmp_path, CASE_MARK, "the case (a fork that waited for good)",
                             MPLBACKEND="Agg") as run:
        yield run


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("stage", STAGES)
def test_a_handler_inside_the_forks_hooks_goes_through(run_case, stage, action):
    record = run_case("hooks", stage, action)
    assert record.pop("raised"), "the handler never ran inside the hooks"
    expected_handler = {"pickle": [300], "update": [301], "fork": [0]}[action]
    assert record == {"handler": expected_handler, "child": 0, "later fork": 0,
                      **({} if action == "update" else {"idle predicts as before": True})}


def test_a_fork_inside_update_refuses_the_factor_in_the_child_until_the_call_ends_there(run_case):
    record = run_case("mid-update")
    [inside] = record["child inside the handler"]
    # The arrays were half replaced: the child must not use them.
    assert len(inside.pop("rows")) == 2
    assert inside == {"predict": ["InheritedMidCall", True, True], "pickle": ["InheritedMidCall", True, True]}
    assert record["child after its update"] == "returned"
    assert record["parent"] == "returned"
