"""SQLAlchemy's one-time set-up of optuna's models (its mappers and their
loader strategies) is done as the package imports its study layer, with
Ctrl-C held, never left to the process's first query, wherever that query
comes from.

Within the package's own calls the step around every storage operation holds
Ctrl-C over that first query too. But a call that opens no optuna storage
(an erase reads the file through sqlite3) imports the study layer and leaves
the first query to the user's own optuna, which the study files' page tells
them how to use: a Ctrl-C there, cutting the set-up in two, broke every later
fit of the process (``AttributeError: strategy``) until a restart."""

import json

from study_processes import finish, start_python

OWN_OPTUNA_PRESSED = """
import json, signal
import optuna
from fitting_doubles import DoubleFactor
from library_call_presses import LibraryCallPresses, interrupted, outcome_of
from study_processes import STEM, STUDY

signal.signal(signal.SIGINT, signal.default_int_handler)
optuna.logging.set_verbosity(optuna.logging.ERROR)
DoubleFactor("another").erase_fit_memory()
# As SQLAlchemy makes its first loader strategy in the user's load.
presses, kept = LibraryCallPresses(), []
where = interrupted(lambda: optuna.load_study(study_name=STUDY, storage="sqlite:///%s.db" % STEM), presses, "orm", kept)
outcome = {"where": where, "pressed": presses.pressed_at}
for name in ("fit", "fit again"):
    outcome["then " + name] = outcome_of(lambda: DoubleFactor().fit(1))
print(json.dumps(outcome))
"""


def test_a_ctrl_c_in_the_users_own_first_optuna_query_after_an_erase_leaves_the_fits_working(tmp_path):
    finish(start_python("from fitting_doubles import DoubleFactor\nDoubleFactor().fit(1)\n", tmp_path))
    outcome = json.loads(finish(start_python(OWN_OPTUNA_PRESSED, tmp_path)))
    assert outcome["pressed"] is not None and outcome["where"] == ["call"], outcome
    assert outcome["then fit"] == outcome["then fit again"] == "ok", outcome
