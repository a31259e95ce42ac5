"""Candles of the Binance exchange (``ostrelle.BinanceConnection``)."""
