"""Every optuna study of the package, the factor's and the entry classifier's,
in one private layer: the SQLite study file (``storage``, which opens it; kept
in write-ahead logging for good, ``journal_mode``; the fit's fast storage,
``fast_storage``, and when it is used, ``storage_choice``; the writers' lock
timeout, ``lock_timeout``; heartbeats from a trial's creation, ``heartbeat``,
and the sweep of trials whose fit died, ``stale_trials``; whether a file is in
use, ``file_in_use``; plain errors in ``file_errors``), reading it without
writing (``reading``; with its write-ahead log copied
where it cannot be replayed in place, ``wal_snapshot``), the sampler and
its seeds (``sampler``), asking and telling trials in the fitting process
(``runner``; Ctrl-C held over a step that must not be cut in two,
``tarnwick._common.ctrl_c_held``) and the worker processes that score them
in parallel (a fit's trials handed to them, ``trial_dispatch``; the workers
kept from fit to fit, ``worker_pool``, each held as a child process,
``worker_child``, and ended with its process group, ``process_group``; what
runs in them, ``worker_process``; the level they log at,
``worker_log_level``)."""
