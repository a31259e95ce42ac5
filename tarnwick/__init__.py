"""tarnwick: statistical-arbitrage research and trading signals.

The public classes live at fixed module paths, for example
``tarnwick.factors.technical.solvane.PairsTradingSerialCointegrationFactor``
and ``tarnwick.utils.results.brummage.FactorResults``; import them from there.
"""

__version__ = "0.1.0"
