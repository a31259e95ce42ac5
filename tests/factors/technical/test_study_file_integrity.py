"""A study file stays whole whatever else the user's processes hold on it: a
notebook keeps an SQLite connection open on the file, reads the best
parameters, tries to erase it and writes through that connection, while other
processes fit the study. Real processes throughout, each bounded in time."""

import os
import sqlite3
import subprocess
import sys

import pytest
from optuna.trial import TrialState

from tarnwick.factors.technical._study_frame import SETTING_KEYS, frame_record

from fitting_doubles import DoubleFactor
from study_processes import PACKAGE_ROOT, STUDY, TESTS_DIR, finish, load, start_python, trials_so_far, wait_until

# The real factor's objective, so that its predictions read the doubles' study.
OBJECTIVE = "annual_sharpe_ratio"
STEM = "double_1440_%s_0.9_%s" % (OBJECTIVE, STUDY)

# A notebook: a plain optuna connection on the file, read through, then held
# open while the package is called on the same file; each line of its input is
# one step, each step answered by one line.
HOLDER_SCRIPT = '''
import sys
import optuna
import pandas as pd
from tarnwick.factors.technical.solvane import PairsTradingSerialCointegrationFactor
from tarnwick.synthetic import make_ohlcv_frame
from tarnwick.utils.results import brummage


def no_benchmark(*args, **kwargs):
    raise OSError("no network in tests")


brummage.yf.download = no_benchmark
study = optuna.load_study(study_name=%(study)r, storage="sqlite:///%(stem)s.db")
trial_count = len(study.trials)
frame = make_ohlcv_frame(2, 260, 1440, 1, seed=3)
frame = frame.set_axis(pd.date_range("2022-01-01", periods=260, freq="D", tz="UTC", unit="ns"))
factor = PairsTradingSerialCointegrationFactor("double", frame, 1440, [], False, objective=%(objective)r)
print("ready", trial_count, flush=True)
for step in sys.stdin:
    step = step.strip()
    if step == "read":
        len(study.trials)
    elif step == "predict":
        factor.predict()
    elif step == "backtest":
        factor.get_full_backtest_results()
    elif step == "erase":
        try:
            factor.erase_fit_memory()
        except Exception as error:
            assert "IS IN USE" in str(error), error
        else:
            raise SystemExit("the erase was not refused")
    elif step == "write":
        study.set_user_attr("note", "written by the notebook")
        study.trials[0]  # and read again
    elif step == "close":
        study._storage._backend.engine.dispose()
        break
    print("done", step, flush=True)
'''


# A fit whose third trial waits for the file RELEASE: the notebook's call then
# surely lands while the fit holds the file and runs a trial.
RELEASE = "release-the-fit"
GATED_FIT = '''
import os
import time
from fitting_doubles import DoubleFactor
from tarnwick._common.private_names import expose_private_methods


@expose_private_methods
class GatedFactor(DoubleFactor):
    def __get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor(self, params, data, window):
        while len(self.walks) == 2 and not os.path.exists(%r):
            time.sleep(0.02)
        return getattr(super(), "__get_positions_from_rolling_cube_for_pairs_trading_serial_cointegration_factor")(
            params, data, window
        )


GatedFactor(objective=%r).fit(%d)
'''


class Holder:
    def __init__(self, cwd):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]))
        script = HOLDER_SCRIPT % {"study": STUDY, "stem": STEM, "objective": OBJECTIVE}
        self.process = subprocess.Popen(
            [sys.executable, "-c", script], cwd=cwd, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        self.answer()

    def answer(self):
        line = self.process.stdout.readline()
        assert line, self.process.stderr.read()[-3000:]
        return line.split()

    def do(self, step):
        self.process.stdin.write(step + "\n")
        self.process.stdin.flush()
        if step != "close":
            assert self.answer() == ["done", step]


def fit_in_another_process(cwd, n_trials):
    return start_python(GATED_FIT % (RELEASE, OBJECTIVE, n_trials), cwd)


@pytest.mark.parametrize("call", ["predict", "backtest", "erase"])
def test_a_held_connection_and_calls_during_fits_never_corrupt_the_file(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    open(RELEASE, "w").close()
    finish(fit_in_another_process(tmp_path, 3))
    os.remove(RELEASE)
    holder = Holder(tmp_path)
    try:
        fitting = fit_in_another_process(tmp_path, 6)
        try:
            wait_until(lambda: trials_so_far(STEM) == 3 + 3)
            holder.do("read")
            holder.do(call)
            assert fitting.poll() is None
        finally:
            open(RELEASE, "w").close()
            finish(fitting)
        holder.do("write")
        finish(fit_in_another_process(tmp_path, 3))
        holder.do("close")
        finish(holder.process)
    finally:
        if holder.process.poll() is None:
            holder.process.kill()
            holder.process.communicate()
    with sqlite3.connect(STEM + ".db") as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    connection.close()
    study = load(STEM)
    assert len(study.trials) == 3 + 6 + 3
    assert all(t.state == TrialState.COMPLETE for t in study.trials)
    # The notebook's attribute beside the fits' record of their frame and settings.
    settings = {key: frame_record(DoubleFactor())[key] for key in SETTING_KEYS}
    assert study.user_attrs == {"note": "written by the notebook", "fitted_securities": ["SEC00", "SEC01"],
                                "fitted_resolution_in_mins": 1440, "fitted_first_bar_utc": "2020-01-01 00:00:00",
                                **settings}
