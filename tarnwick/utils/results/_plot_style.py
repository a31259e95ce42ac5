"""The results module's process-wide plot settings: seaborn's "darkgrid" style
and figures 14 inches wide and 8 high, written to matplotlib's ``rcParams``
when the module is imported, for every figure drawn afterwards.

The style's values are written here rather than through ``seaborn.set_style``:
importing seaborn loads pyplot and adds 1.2 s to a fresh interpreter that
imported numpy, pandas, optuna and the engine in 0.43 s, while matplotlib's
own package adds 0.07 to 0.17 s (``python -X importtime``, idle and loaded).
Nothing waits for a later import of pyplot or seaborn, so they import after
the package as they do without it, in any order and from any thread.
``test_plot_style.py`` checks the values against seaborn's own.
"""

import matplotlib

from tarnwick._common.ctrl_c_held import ctrl_c_held

FIGURE_SIZE = (14, 8)

# seaborn.axes_style("darkgrid"), but for "image.cmap": seaborn's "rocket"
# exists only once seaborn is imported, and imshow without a colour map
# would fail on it, so images keep matplotlib's default map.
DARKGRID = {
    "figure.facecolor": "white",
    "axes.labelcolor": ".15",
    "xtick.direction": "out",
    "ytick.direction": "out",
    "xtick.color": ".15",
    "ytick.color": ".15",
    "axes.axisbelow": True,
    "grid.linestyle": "-",
    "text.color": ".15",
    "font.family": ["sans-serif"],
    "font.sans-serif": ["Arial", "DejaVu Sans", "Liberation Sans", "Bitstream Vera Sans", "sans-serif"],
    "lines.solid_capstyle": "round",
    "patch.edgecolor": "w",
    "patch.force_edgecolor": True,
    "xtick.top": False,
    "ytick.right": False,
    "axes.grid": True,
    "axes.facecolor": "#EAEAF2",
    "axes.edgecolor": "white",
    "grid.color": "white",
    "axes.spines.left": True,
    "axes.spines.bottom": True,
    "axes.spines.right": True,
    "axes.spines.top": True,
    "xtick.bottom": False,
    "ytick.left": False,
}


def apply_plot_settings() -> None:
    """Writes the style and the figure size to matplotlib's ``rcParams``,
    whole: a press between two writes left the style without its size."""
    with ctrl_c_held():
        matplotlib.rcParams.update(DARKGRID, **{"figure.figsize": FIGURE_SIZE})
