"""The compiled engine, imported in one place so that a missing build says
what to do instead of only that a name cannot be imported."""

import glob
import os

import tarnwick

NOT_BUILT_HERE = (
    "%s: the engine (_engine*.so) is not built in %s, the package folder imported (a clone's top folder "
    "holds the sources only, and the folder Python starts in comes first on the import path). Work from "
    "another folder, so that the installed tarnwick is imported, or build the engine here with "
    "`bash scripts/dev-build.sh`."
)
NOT_LOADABLE = (
    "%s: the engine %s does not load in this Python (built for another version or platform?). Rebuild it "
    "with `bash scripts/dev-build.sh` or reinstall the package."
)


def _explained(error):
    package_folder = os.path.dirname(os.path.abspath(tarnwick.__file__))
    built = sorted(glob.glob(os.path.join(package_folder, "_engine*")))
    if built:
        return NOT_LOADABLE % (error, ", ".join(built))
    return NOT_BUILT_HERE % (error, package_folder)


try:
    from tarnwick import _engine  # noqa: F401  (re-exported)
except ImportError as error:
    raise ImportError(_explained(error)) from error
