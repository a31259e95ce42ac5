"""Market-data connections: exchange candles and index constituents."""
