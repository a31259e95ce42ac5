"""A Ctrl-C as a fit opens each of its SQLite connections, its
KeyboardInterrupt kept afterwards (as a notebook keeps the last error, and
``except KeyboardInterrupt as error`` does): the study file is absent or a
whole study, the process holds no connection to it, and an erase, the next
fit and its results work at once.

Cut there, a first fit left a file that every read called "not a study file",
and a connection that the kept error held open, so that every erase of the
process was refused."""

import json

import pytest

from study_processes import finish_step_by_step, start_python
from test_first_use_imports import PRELUDE

# The k-th connection of the main thread pressed, for k = 1 to CONNECTIONS
# (a fit opens fewer: the last ones go unpressed).
CONNECTIONS = 7

PRESSED_AT_EACH_CONNECTION = PRELUDE + """
import os
from tarnwick.factors.technical._fitting import study_database_path

event, jobs, fit_first, connections = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "later", int(sys.argv[4])
factor = Factor("pressed", frame, 1440, [], True)
path = study_database_path(factor)
armed = {"at": 0, "seen": 0}

def press(event_name, args):
    # Its frame, holding the connection being made (args), stays in the kept traceback.
    if event_name == event and armed["at"] and threading.current_thread() is threading.main_thread():
        armed["seen"] += 1
        if armed["seen"] == armed["at"]:
            armed["at"] = 0
            signal.raise_signal(signal.SIGINT)

sys.addaudithook(press)

def descriptors_on_the_file():
    fds = "/proc/self/fd"
    links = []
    for fd in os.listdir(fds):
        try:
            links.append(os.readlink(os.path.join(fds, fd)))
        except OSError:
            pass  # the listing's own descriptor, closed meanwhile
    return sum(link in (path, path + "-wal", path + "-shm") for link in links)

from library_call_presses import outcome_of

kept = []
for k in range(1, connections + 1):
    if fit_first and not os.path.exists(path):
        factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
    armed.update(at=k, seen=0)
    try:
        factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs)
        interrupted = False
    except KeyboardInterrupt as error:
        kept.append(error)
        interrupted = True
    pressed = armed["at"] == 0
    armed["at"] = 0
    outcome = {
        "k": k, "pressed": pressed, "interrupted": interrupted, "descriptors": descriptors_on_the_file(),
        "results": outcome_of(factor.get_full_backtest_results), "erase": outcome_of(factor.erase_fit_memory),
    }
    outcome["next fit"] = outcome_of(lambda: (
        factor.fit(n_trials_to_estimate_params=2, n_jobs=jobs), factor.get_full_backtest_results(),
        factor.erase_fit_memory(),
    ))
    print(json.dumps(outcome), flush=True)
"""


@pytest.mark.parametrize("event", ["sqlite3.connect", "sqlite3.connect/handle"])
@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("fit", ["first", "later"])
def test_a_ctrl_c_as_a_fit_opens_a_connection_leaves_a_whole_file_and_no_connection(tmp_path, event, jobs, fit):
    lines, _ = finish_step_by_step(
        start_python(PRESSED_AT_EACH_CONNECTION, tmp_path, args=(event, str(jobs), fit, str(CONNECTIONS))), CONNECTIONS
    )
    outcomes = [json.loads(line) for line in lines]
    pressed = [outcome for outcome in outcomes if outcome["pressed"]]
    # Its storage's connections at least: the file's set-up and the study's.
    assert [outcome["k"] for outcome in pressed] == list(range(1, len(pressed) + 1)) and len(pressed) >= 3, outcomes
    for outcome in pressed:
        assert outcome["interrupted"] and outcome["descriptors"] == 0, outcome
        # Absent, or a whole study with or without trials.
        assert outcome["results"] == "ok" or (
            "No fit file" in outcome["results"] or "holds no completed trial" in outcome["results"]
        ), outcome
        assert outcome["erase"] == "ok" and outcome["next fit"] == "ok", outcome
