"""Engine work asked for by the thread that ends the interpreter is done: in a
suspended generator's finally block (closed as the main module's globals go),
in a global's __del__, in the __del__ of an object in a reference cycle that
the collection at exit collects. Each script ends with status 0, having got
what the same call got before exit.

The engine's GIL guards parked every thread that gave the GIL up or asked
for it once the interpreter was finalizing, the finalizing thread too: each
of these scripts hung once the call began. CPython lets that thread have the
GIL; only other threads must park (``test_script_ends_with_its_status``)."""

import os
import subprocess
import sys

import pytest

import engine_work_while_interpreter_ends as script
from study_processes import PACKAGE_ROOT, TESTS_DIR, ended_within

# A hang guard only: each script takes a few seconds.
SCRIPT_SECONDS = 120.0


def run_script(work, way, cwd):
    """(status, output, error output) of the script, or a failure naming the hang."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, PACKAGE_ROOT]))
    process = subprocess.Popen([sys.executable, script.__file__, work, way], cwd=cwd, env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return ended_within(process, SCRIPT_SECONDS)


@pytest.mark.parametrize("way", list(script.WAYS))
@pytest.mark.parametrize("work", list(script.WORKS))
def test_the_finalizing_thread_gets_engine_work_done(tmp_path, work, way):
    status, out, err = run_script(work, way, tmp_path)
    said = "status %s, output:\n%s\nerror output:\n%s" % (status, out, err[-3000:])
    assert status == 0, said
    # Python says "Exception ignored in ..." where the work at exit failed.
    assert "Traceback" not in err and "Exception ignored" not in err, said
    assert len(out.splitlines()) == 2, said
    before, at_exit = out.splitlines()
    assert before.startswith(script.BEFORE_EXIT + ": finalizing False: "), said
    assert at_exit == before.replace(script.BEFORE_EXIT + ": finalizing False", script.AT_EXIT + ": finalizing True")
