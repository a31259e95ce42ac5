"""Every optuna study of the package, the factor's and the entry classifier's,
in one private layer: the SQLite study file (``storage``: kept in write-ahead
logging for good, heartbeats from a trial's creation, plain errors in
``file_errors``), reading it without writing (``reading``; with its write-ahead log copied
where it cannot be replayed in place, ``wal_snapshot``), the sampler and
its seeds (``sampler``), asking and telling trials in the fitting process
(``runner``) and the worker processes that score them in parallel
(``workers``)."""
