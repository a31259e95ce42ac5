"""Tests that run a process as another user skip where that user cannot
import the tests' helpers: the reason names the folder that keeps it out
(a clone made in a folder of mktemp -d, a home directory) and how to run them."""

import os
import shutil
import tempfile

import pytest

import fitting_doubles
import study_processes


@pytest.fixture
def tests_in_a_private_folder(monkeypatch):
    """The tests' helpers, as study_processes finds them, in a clone inside a
    folder that only its owner may enter, as mktemp -d makes it. Yields it."""
    private = tempfile.mkdtemp(prefix="tarnwick-private-")
    try:
        tests = os.path.join(private, "clone", "tests")
        os.makedirs(tests)
        shutil.copy(fitting_doubles.__file__, tests)
        monkeypatch.setattr(study_processes, "TESTS_DIR", tests)
        study_processes._what_another_user_cannot_import.cache_clear()
        yield private
    finally:
        study_processes._what_another_user_cannot_import.cache_clear()
        shutil.rmtree(private)


def test_the_skip_of_a_test_run_as_another_user_names_the_folder_closed_to_it(tests_in_a_private_folder):
    with pytest.raises(pytest.skip.Exception) as skipped:
        study_processes.another_user()
    if "user nobody cannot import" not in str(skipped.value):
        pytest.skip("another user's process cannot be started here: %s" % skipped.value)
    assert str(skipped.value) == (
        "user nobody cannot import the tests' helpers or tarnwick from here: ModuleNotFoundError: No module named "
        "'fitting_doubles' (the tests lie in %s, a folder that user nobody may not enter, as mktemp -d and home "
        "directories are made: these tests run from a clone, .venv included, that every user may read, such as "
        "one cloned into a folder of mode 755)" % tests_in_a_private_folder
    )
