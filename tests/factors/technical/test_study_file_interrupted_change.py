"""A study file in rollback-journal mode whose writer was killed in the middle
of a change, after some of the change's pages reached the file: the journal
beside it holds what they overwrote. Only a process that may write there rolls
the change back; any other reader is refused at once with an error naming the
file, reads none of the half-made change and leaves file and journal as they
are."""

import os
import signal
import subprocess
import sys

import pytest

from fitting_doubles import DoubleFactor
from study_processes import (
    PROCESS_SECONDS, STEM, another_user, as_an_earlier_version_left_it, load, run_as_another_user,
    shared_directory,
)

# How SQLite's rollback journal begins; a journal whose first byte is not
# zero is rolled back by the next reader that may write.
JOURNAL_HEADER = bytes.fromhex("d9d505f920a163d7")

# A writer killed inside its transaction: with a cache of a few pages, the
# large insert after the change spills the change's pages into the file.
KILLED_WRITER = (
    "import os, signal, sqlite3, sys\n"
    "connection = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "connection.execute('PRAGMA cache_size=10')\n"
    "connection.execute('BEGIN')\n"
    "connection.execute(sys.argv[2])\n"
    "connection.execute(\"INSERT INTO study_user_attributes (study_id, key, value_json) \"\n"
    "                   \"SELECT study_id, 'filler', hex(zeroblob(1000000)) FROM studies\")\n"
    "os.kill(os.getpid(), signal.SIGKILL)\n"
)

CHANGES = {
    # The worst trial made the best: its parameters are what a read of the
    # file's pages alone would give.
    "a trial's value": lambda trials: "UPDATE trial_values SET value = 1e9 WHERE trial_id = %d"
    % min(trials, key=lambda trial: trial.value)._trial_id,
    # Half of it read alone looks like a damaged file.
    "a schema change": lambda trials: "CREATE INDEX ix_filler ON trial_params (param_value, param_name)",
}

# get_full_backtest_results as user nobody, counting the connections it
# opens to the study file: the error, or the parameters it read.
READ_COUNTING_CONNECTIONS = (
    "import os, sqlite3\n"
    "from fitting_doubles import DoubleFactor\n"
    "from tarnwick._study.file_errors import StudyFileError\n"
    "database_path, opened, connect = os.path.abspath(%r), [], sqlite3.connect\n"
    "def counted(database, *args, **kwargs):\n"
    "    if database_path in database:\n"
    "        opened.append(database)\n"
    "    return connect(database, *args, **kwargs)\n"
    "sqlite3.connect = counted\n"
    "factor = DoubleFactor()\n"
    "try:\n    factor.get_full_backtest_results()\n"
    "except StudyFileError as error:\n    print(len(opened))\n    print(error)\n"
    "else:\n    print(repr(factor._factor_best_params_dict))\n"
)


def file_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def directory_contents(directory):
    return {name: file_bytes(os.path.join(directory, name)) for name in os.listdir(directory)}


def killed_in_the_middle_of(database_path, statement):
    writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, database_path, statement])
    assert writer.wait(timeout=PROCESS_SECONDS) == -signal.SIGKILL


@pytest.mark.parametrize("directory_mode", [0o755, 0o1777], ids=["read-only-directory", "read-only-file"])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_a_killed_writer_left_half_made_is_refused_to_a_reader_who_cannot_roll_it_back(
    shared_directory, directory_mode, change
):
    another_user()
    DoubleFactor().fit(4)
    fitted = load()
    as_an_earlier_version_left_it()
    database_path = os.path.abspath(STEM + ".db")
    pages = file_bytes(database_path)
    killed_in_the_middle_of(database_path, CHANGES[change](fitted.trials))
    assert file_bytes(database_path + "-journal").startswith(JOURNAL_HEADER)
    assert file_bytes(database_path) != pages  # the change reached the file in part
    os.chmod(shared_directory, directory_mode)
    left = directory_contents(shared_directory)

    out, _ = run_as_another_user(READ_COUNTING_CONNECTIONS % (STEM + ".db"), shared_directory)

    assert out.splitlines() == ["1", (
        "The study file %s could not be read: a process writing to it was stopped in the middle of a change, "
        "and the journal %s-journal beside it holds what that change overwrote. The next read by a process "
        "that may write the file and its directory %s rolls the change back; this process may not, so it read "
        "nothing. Read the study once from such a process (the user who fits it), then read it here again; "
        "nothing was changed or removed" % (database_path, database_path, shared_directory)
    )]
    assert directory_contents(shared_directory) == left
    # Where the file and its directory may be written, SQLite rolls the change back.
    factor = DoubleFactor()
    factor.get_full_backtest_results()
    assert factor._factor_best_params_dict == fitted.best_trial.params
    assert os.listdir(shared_directory) == [STEM + ".db"]
