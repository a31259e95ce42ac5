"""Support for pickling the package's objects across processes."""
