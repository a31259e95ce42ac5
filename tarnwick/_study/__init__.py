"""How every optuna study of the package runs its trials (private): the
sampler and its seeds, asking and telling trials in the fitting process, and
the worker processes that score them in parallel."""
