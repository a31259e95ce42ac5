"""A child forked while another thread is held inside one of the package's
calls on a factor (update, predict's backtest, a fit's copy) or inside the
warning filters' lock: the child uses the factor within a time limit, and
sees it as after the held call, never half of it, whether forked by
os.fork() or as a multiprocessing Process of the "fork" start method.

Before, the lock that the held thread had at the fork stayed held in the
child, where that thread does not exist, and the child waited for good (20
of 20 forks beside a thread looping update() and predict()). Each case runs
in a process of its own (``forks_beside_threads``), whose child is killed
past the time limit."""

import pytest

from forks_beside_threads import CASES
from study_processes import finish, start_python

SCRIPT = "import forks_beside_threads; forks_beside_threads.main()"


def fork_beside_a_held_call(tmp_path, *args):
    assert finish(start_python(SCRIPT, tmp_path, args=args)).splitlines()[-1] == "ok"


@pytest.mark.parametrize("fork", ["os.fork", "fork"])
@pytest.mark.parametrize("case", CASES)
def test_a_child_forked_beside_a_held_call_uses_the_factor_it_inherited(tmp_path, case, fork):
    fork_beside_a_held_call(tmp_path, case, fork)


def test_a_ctrl_c_while_a_fork_waits_for_a_held_call_is_raised_as_the_fork_returns(tmp_path):
    # Raised inside the fork's wait it was lost (CPython only prints an
    # at-fork hook's error), and the fork went on without the locks left.
    fork_beside_a_held_call(tmp_path, "update", "os.fork", "press")
