"""The compiled engine, imported in one place so that a missing build says
what to do instead of only that a name cannot be imported."""

import glob
import os
import sys

import tarnwick

NOT_BUILT_HERE = (
    "%s: the engine (_engine*.so) is not built in %s, the package folder imported (a clone's top folder "
    "holds the sources only). Python imported it from %s, %s"
)
# Why that folder is on the import path, as (what put it there, what takes it
# off); when several causes hold, the way out undoes all of them.
STARTED_HERE = ("the folder Python started in, which comes first on the import path", "work from another folder")
SCRIPTS_FOLDER = (
    "the folder of the script %s, which comes first on the import path wherever Python starts",
    "move the script out of that folder",
)
IN_PYTHONPATH = (
    "a folder named in PYTHONPATH, which puts it on the import path wherever Python starts",
    "take that folder off the import path by removing it from PYTHONPATH",
)
WAY_AROUND = ", so that the installed tarnwick is imported, or build the engine here with `bash scripts/dev-build.sh`."
ON_THE_PATH = (
    "an entry of the import path (sys.path: PYTHONPATH or a .pth file?). Take that folder off the import "
    "path" + WAY_AROUND
)
NOT_LOADABLE = (
    "%s: the engine %s does not load in this Python (built for another version or platform?). Rebuild it "
    "with `bash scripts/dev-build.sh` or reinstall the package."
)


def _same_folder(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def _in_pythonpath(folder):
    # Python made the entries absolute against the folder it started in; an
    # empty entry names that folder.
    if sys.flags.ignore_environment or not os.environ.get("PYTHONPATH"):
        return False
    return any(_same_folder(entry or os.curdir, folder) for entry in os.environ["PYTHONPATH"].split(os.pathsep))


def _why_on_the_path(import_folder):
    # A script run by path puts its own folder first, whatever the working
    # directory; "python -m", "-c" and the prompt put the working directory
    # ("" or its path). PYTHONPATH's entries follow wherever Python starts, so
    # leaving the folder does not take them off.
    script = sys.argv[0] if sys.argv else ""
    run_by_path = getattr(sys.modules.get("__main__"), "__spec__", None) is None
    prepended = not sys.flags.safe_path
    script_here = (prepended and run_by_path and os.path.isfile(script)
                   and _same_folder(os.path.dirname(os.path.abspath(script)), import_folder))
    working_folder_first = "" in sys.path or (sys.path and _same_folder(sys.path[0], os.getcwd()))
    started_here = (prepended and not script_here and working_folder_first
                    and _same_folder(os.getcwd(), import_folder))
    causes = []
    if script_here:
        causes.append((SCRIPTS_FOLDER[0] % os.path.abspath(script), SCRIPTS_FOLDER[1]))
    if started_here:
        causes.append(STARTED_HERE)
    if _in_pythonpath(import_folder):
        causes.append(IN_PYTHONPATH)
    if not causes:
        return ON_THE_PATH
    # PYTHONPATH's way out first: it holds wherever Python starts.
    way_out = " and ".join(way for _, way in reversed(causes))
    return ", and ".join(what for what, _ in causes) + ". " + way_out[0].upper() + way_out[1:] + WAY_AROUND


def _explained(error):
    package_folder = os.path.dirname(os.path.abspath(tarnwick.__file__))
    built = sorted(glob.glob(os.path.join(package_folder, "_engine*")))
    if built:
        return NOT_LOADABLE % (error, ", ".join(built))
    import_folder = os.path.dirname(package_folder)
    return NOT_BUILT_HERE % (error, package_folder, import_folder, _why_on_the_path(import_folder))


try:
    from tarnwick import _engine  # noqa: F401  (re-exported)
except ImportError as error:
    raise ImportError(_explained(error)) from error
