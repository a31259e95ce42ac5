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
# Why that folder is on the import path, and the way out that works for it.
STARTED_HERE = (
    "the folder Python started in, which comes first on the import path. Work from another folder, so that "
    "the installed tarnwick is imported, or build the engine here with `bash scripts/dev-build.sh`."
)
SCRIPTS_FOLDER = (
    "the folder of the script %s, which comes first on the import path wherever Python starts. Move the "
    "script out of that folder, so that the installed tarnwick is imported, or build the engine here with "
    "`bash scripts/dev-build.sh`."
)
ON_THE_PATH = (
    "an entry of the import path (sys.path: PYTHONPATH or a .pth file?). Take that folder off the import "
    "path, so that the installed tarnwick is imported, or build the engine here with "
    "`bash scripts/dev-build.sh`."
)
NOT_LOADABLE = (
    "%s: the engine %s does not load in this Python (built for another version or platform?). Rebuild it "
    "with `bash scripts/dev-build.sh` or reinstall the package."
)


def _same_folder(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def _why_on_the_path(import_folder):
    # A script run by path puts its own folder first, whatever the working
    # directory; "python -m", "-c" and the prompt put the working directory.
    script = sys.argv[0] if sys.argv else ""
    run_by_path = getattr(sys.modules.get("__main__"), "__spec__", None) is None
    if run_by_path and os.path.isfile(script) and _same_folder(os.path.dirname(os.path.abspath(script)),
                                                               import_folder):
        return SCRIPTS_FOLDER % os.path.abspath(script)
    if _same_folder(os.getcwd(), import_folder):
        return STARTED_HERE
    return ON_THE_PATH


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
