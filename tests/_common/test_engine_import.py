"""Importing the package from a folder that holds its sources without a usable engine."""

import importlib.machinery
import os
import shutil
import subprocess
import sys

import pytest

import tarnwick

PACKAGE_FOLDER = os.path.dirname(os.path.abspath(tarnwick.__file__))
PROBE = """
try:
    import tarnwick.factors.technical.solvane
except ImportError as error:
    print(type(error.__cause__).__name__)
    print(error)
"""


def sources_without_engine(top):
    shutil.copytree(PACKAGE_FOLDER, os.path.join(top, "tarnwick"),
                    ignore=shutil.ignore_patterns("_engine*", "__pycache__"))
    return os.path.join(top, "tarnwick")


@pytest.mark.parametrize("engine_file, says", [
    (None, ["cannot import name '_engine' from 'tarnwick'", "is not built in {top}",
            "Work from another folder", "bash scripts/dev-build.sh"]),
    (b"not a shared object", ["does not load in this Python", "_engine", "bash scripts/dev-build.sh"]),
], ids=["not-built", "not-loadable"])
def test_missing_engine_says_what_to_do(tmp_path, engine_file, says):
    package = sources_without_engine(str(tmp_path))
    if engine_file is not None:
        with open(os.path.join(package, "_engine" + importlib.machinery.EXTENSION_SUFFIXES[0]), "wb") as out:
            out.write(engine_file)
    # Run from the copy's top folder: as with "python" started in a clone, the
    # sources there come first on the import path.
    result = subprocess.run([sys.executable, "-c", PROBE], cwd=str(tmp_path), capture_output=True, text=True,
                            timeout=300)
    cause, message = result.stdout.split("\n", 1)
    assert cause == "ImportError", result.stderr
    for text in says:
        assert text.format(top=str(tmp_path)) in message


def run_probe(argv, cwd, pythonpath=None):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    result = subprocess.run([sys.executable, *argv], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)
    cause, message = result.stdout.split("\n", 1)
    assert cause == "ImportError", result.stderr
    return message


# (case, how Python runs the probe, where it starts, whether PYTHONPATH names the top folder,
#  what the message says, what it never says)
WHERE_FROM = [
    # A script lying in the top folder puts that folder first wherever Python starts.
    ("script-in-the-top-folder-run-elsewhere", "script", "elsewhere", False,
     ["the folder of the script {top}/probe.py", "Move the script out"], ["Work from another folder", "PYTHONPATH"]),
    ("started-in-the-top-folder", "-c", "top", False, ["the folder Python started in", "Work from another folder"],
     ["Move the script", "PYTHONPATH"]),
    ("pythonpath", "-c", "elsewhere", True,
     ["PYTHONPATH", "Take that folder off the import path",
      "a folder named in PYTHONPATH, which puts it on the import path wherever Python starts. Take that folder off "
      "the import path by removing it from PYTHONPATH, so that"],
     ["Work from another folder", "started in", "of the script"]),
    # Started in the top folder with PYTHONPATH naming it too: leaving the folder alone does not help.
    ("pythonpath-and-started-there", "-c", "top", True,
     ["the folder Python started in, which comes first on the import path, and a folder named in PYTHONPATH",
      "Take that folder off the import path by removing it from PYTHONPATH and work from another folder, so that"],
     ["of the script"]),
    ("pythonpath-and-module-run-there", "-m", "top", True,
     ["the folder Python started in", "removing it from PYTHONPATH and work from another folder"], ["of the script"]),
    ("pythonpath-and-script-there", "script", "elsewhere", True,
     ["the folder of the script {top}/probe.py, which comes first on the import path wherever Python starts, and a "
      "folder named in PYTHONPATH", "removing it from PYTHONPATH and move the script out of that folder, so that"],
     ["started in"]),
    # A script run by path puts its own folder first, not the one Python started in.
    ("pythonpath-and-started-there-with-a-script-elsewhere", "script elsewhere", "top", True,
     ["a folder named in PYTHONPATH", "removing it from PYTHONPATH, so that"], ["started in", "of the script"]),
]


@pytest.mark.parametrize("run, start, in_pythonpath, says, never", [case[1:] for case in WHERE_FROM],
                         ids=[case[0] for case in WHERE_FROM])
def test_the_folder_python_imported_from_is_named_with_the_way_out_for_it(tmp_path, run, start, in_pythonpath, says,
                                                                          never):
    top = tmp_path / "clone"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    sources_without_engine(str(top))
    (top / "probe.py").write_text(PROBE)
    (elsewhere / "probe_elsewhere.py").write_text(PROBE)
    argv = {"script": [str(top / "probe.py")], "script elsewhere": [str(elsewhere / "probe_elsewhere.py")],
            "-c": ["-c", PROBE], "-m": ["-m", "probe"]}[run]
    message = run_probe(argv, cwd=str(top if start == "top" else elsewhere),
                        pythonpath=str(top) if in_pythonpath else None)
    assert "Python imported it from %s," % top in message
    for text in says:
        assert text.format(top=str(top)) in message
    for text in never:
        assert text not in message
    assert "bash scripts/dev-build.sh" in message
