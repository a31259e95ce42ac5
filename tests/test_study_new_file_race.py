"""Two processes that start one new study at once both find no study file and
both make one aside; the first puts its own in place and fits in it, and
the second's, coming later, never replaces it: the second opens the first's
file, and every trial of both fits is in it. Replaced, the first one's
trials were gone with its file (1 of 5 rounds of two processes starting one
new study). So too where the file system refuses hard links and the file is
renamed in place: a rename that replaces lost the first fit's trials (3 of
the 6, in every round)."""

import pytest
from optuna.trial import TrialState

from file_systems_without_links import HARD_LINKS, NO_HARD_LINKS, on_file_system
from study_processes import STEM, finish, load, start_python

TRIALS = 3

# The first puts its file in place once the second has made its own aside;
# the second puts its own in place once the first has fitted.
STARTING_ONE_STUDY = """
import os, sys
from fitting_doubles import DoubleFactor
from study_processes import wait_until
from tarnwick._study import runner

me, other, trials = sys.argv[1], sys.argv[2], int(sys.argv[3])
waits_for = other + (".made" if me == "first" else ".fitted")
put_in_place = runner.new_study_file_put_in_place


def made_then_waiting(database_path, make_study):
    def make(aside):
        make_study(aside)
        open(me + ".made", "w").close()
        wait_until(lambda: os.path.exists(waits_for), describe=lambda: waits_for)

    return put_in_place(database_path, make)


runner.new_study_file_put_in_place = made_then_waiting
DoubleFactor().fit(trials)
open(me + ".fitted", "w").close()
"""


# Where neither is offered, the file is made in place: none is put there.
@pytest.mark.parametrize("file_system", [HARD_LINKS, NO_HARD_LINKS])
def test_a_second_new_study_file_put_in_place_later_never_replaces_the_first(tmp_path, file_system):
    processes = [start_python(on_file_system(file_system, STARTING_ONE_STUDY), tmp_path, args=(me, other, str(TRIALS)))
                 for me, other in (("first", "second"), ("second", "first"))]
    for process in processes:
        finish(process)
    trials = load(str(tmp_path / STEM)).trials
    assert [trial.state for trial in trials] == [TrialState.COMPLETE] * (2 * TRIALS)
