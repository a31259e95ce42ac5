"""Names a module binds for its users, imported when first read.

A module lists them, each as ``"package.module"`` or
``"package.module:attribute"`` or as a function that makes the value, and
binds ``__getattr__, __dir__ = lazy_names(__name__, {...})`` (PEP 562), as
scipy's ``scipy/__init__.py`` binds its submodules: ``module.name`` imports
the target on its first read and binds it on the module, so later reads, and
a test or user that replaces it, meet a plain attribute. The module's own
functions read such a name with ``bound_name``, which honours a replacement.

Hand-written: lazy_loader's ``attach`` binds only a package's own
submodules, and its ``load`` puts a stand-in module into ``sys.modules`` that
other code would take for the imported library. Measured need
(bench/bench_imports.py): importing the factor's module imported
statsmodels, scikit-learn, matplotlib, seaborn, empyrical and yfinance for
names that a fit never reads, 5.3 times as long as numpy, pandas, optuna and
the engine; 1.06 times with the names bound here.
"""

import importlib
import sys

from tarnwick._common.ctrl_c_held import ctrl_c_held


def lazy_names(module_name: str, targets: dict):
    """The ``__getattr__`` and ``__dir__`` of the module ``module_name`` for
    the names of ``targets``."""

    def __getattr__(name):
        try:
            target = targets[name]
        except KeyError:
            raise AttributeError("module %r has no attribute %r" % (module_name, name)) from None
        # A first read imports: Ctrl-C held, or it may leave the library
        # half-imported for the rest of the process (see ctrl_c_held).
        with ctrl_c_held():
            if callable(target):
                value = target()
            else:
                path, _, attribute = target.partition(":")
                value = importlib.import_module(path)
                if attribute:
                    value = getattr(value, attribute)
        # Bound once: a later read does not come here again.
        setattr(sys.modules[module_name], name, value)
        return value

    def __dir__():
        return sorted(set(vars(sys.modules[module_name])) | set(targets))

    return __getattr__, __dir__


def bound_name(module_name: str, name: str):
    """The module's value for ``name``, imported on its first read; one that
    a test or user put on the module in its place is the one returned."""
    return getattr(sys.modules[module_name], name)
