"""The results module's plot settings: made for the whole process by its
import, outlived by the user's own, and no obstacle to importing pyplot or
seaborn afterwards, in any order or from several threads at once."""

import os
import subprocess
import sys

import pytest

from study_processes import PACKAGE_ROOT, PROCESS_SECONDS

BRUMMAGE = "tarnwick.utils.results.brummage"

# What a fresh interpreter checks once its imports are done: the package's
# settings hold, seaborn's own style calls work, and a figure of the user's
# own draws, an image without a colour map of its own included.
SETTINGS_HOLD = """
import matplotlib
assert tuple(matplotlib.rcParams["figure.figsize"]) == (14, 8), matplotlib.rcParams["figure.figsize"]
assert matplotlib.rcParams["axes.facecolor"] == "#EAEAF2", matplotlib.rcParams["axes.facecolor"]
assert matplotlib.rcParams["axes.grid"] is True
from matplotlib import pyplot
figure, axes = pyplot.subplots()
axes.imshow([[0.0, 1.0], [1.0, 0.0]])
axes.plot([0, 1], [1, 0])
figure.canvas.draw()
pyplot.close(figure)
import seaborn
seaborn.set_style("darkgrid")
"""


def run_fresh(code, tmp_path, backend="Agg"):
    finished = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
        timeout=PROCESS_SECONDS, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT, MPLBACKEND=backend),
    )
    assert finished.returncode == 0, finished.stderr[-3000:]
    return finished.stdout


@pytest.mark.parametrize("imports", [
    ["import " + BRUMMAGE, "import seaborn"],
    ["import tarnwick.factors.technical.solvane", "import seaborn"],
    ["import " + BRUMMAGE, "import matplotlib.pyplot", "import seaborn"],
    ["import " + BRUMMAGE, "import seaborn", "import matplotlib.pyplot"],
    ["import seaborn", "import " + BRUMMAGE],
    ["import matplotlib.pyplot", "import " + BRUMMAGE],
    ["from %s import sns" % BRUMMAGE, "assert sns.set_style"],
    ["from %s import plt" % BRUMMAGE, "from %s import sns" % BRUMMAGE],
], ids=lambda imports: " ; ".join(imports))
def test_the_settings_hold_whatever_the_order_of_the_imports(imports, tmp_path):
    run_fresh("\n".join(imports) + "\n" + SETTINGS_HOLD, tmp_path)


def test_importing_the_module_leaves_pyplot_and_seaborn_to_the_user(tmp_path):
    out = run_fresh(
        "import sys, matplotlib\n"
        "import %s\n"
        "print(sorted(name for name in ('matplotlib.pyplot', 'seaborn') if name in sys.modules))\n" % BRUMMAGE,
        tmp_path)
    assert out.strip() == "[]"


# Each round a fresh interpreter imports the package, then starts two threads
# that import at the same moment; a hang is cut by the process's cap.
THREADED_FIRST_IMPORTS = """
import importlib, threading
import %s as brummage
errors = []
start = threading.Barrier(2)
def first_import(read):
    try:
        start.wait()
        read()
    except BaseException as error:
        errors.append(repr(error))
readers = %s
threads = [threading.Thread(target=first_import, args=(read,)) for read in readers]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert errors == [], errors
""" % (BRUMMAGE, "%s")


@pytest.mark.parametrize("readers", [
    '[lambda: importlib.import_module("seaborn"), lambda: importlib.import_module("matplotlib.pyplot")]',
    "[lambda: brummage.sns, lambda: brummage.plt]",
    '[lambda: brummage.plt, lambda: importlib.import_module("seaborn")]',
], ids=["seaborn and pyplot", "brummage.sns and brummage.plt", "brummage.plt and seaborn"])
def test_two_threads_first_imports_after_the_package_neither_fail_nor_hang(readers, tmp_path):
    for _ in range(8):
        run_fresh(THREADED_FIRST_IMPORTS % readers + SETTINGS_HOLD, tmp_path)


@pytest.mark.parametrize("pyplot_first", [False, True])
def test_a_style_the_user_sets_after_the_import_outlives_the_packages_plots(pyplot_first, tmp_path):
    run_fresh(
        ("from matplotlib import pyplot\n" if pyplot_first else "")
        + "from %s import plt, sns\n" % BRUMMAGE
        + "from matplotlib import pyplot\n"
        "pyplot.style.use('classic')\n"
        "pyplot.rcParams['figure.figsize'] = (5, 3)\n"
        "plt.figure()\n"
        "plt.plot([0, 1], [1, 0])\n"
        "plt.show()\n"
        "assert tuple(pyplot.rcParams['figure.figsize']) == (5, 3)\n"
        "assert tuple(pyplot.gcf().get_size_inches()) == (5, 3)\n"
        "assert pyplot.rcParams['axes.facecolor'] == 'w'\n",
        tmp_path)


def test_the_style_is_seaborns_darkgrid_less_its_colour_map():
    import seaborn

    from tarnwick.utils.results._plot_style import DARKGRID

    expected = dict(seaborn.axes_style("darkgrid"))
    assert expected.pop("image.cmap") == "rocket"
    assert DARKGRID == expected


def test_a_backend_module_that_cannot_be_imported_is_refused_at_the_first_figure_not_at_plt(tmp_path):
    out = run_fresh(
        "from %s import plt\n"
        "try:\n"
        "    plt.figure()\n"
        "except ImportError as error:\n"
        "    print(error.name)\n" % BRUMMAGE,
        tmp_path, backend="module://no_such_backend_module")
    assert out.split() == ["no_such_backend_module"]
