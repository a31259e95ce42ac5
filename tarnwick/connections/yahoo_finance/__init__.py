"""Daily histories of index constituents (``marrowby.YahooFinanceConnection``)."""
