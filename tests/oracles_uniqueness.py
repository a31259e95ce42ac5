"""The pandas formulation of average uniqueness that the engine replaces:
two passes over the samples with inclusive label slices of a concurrency series."""

import numpy as np
import pandas as pd


def average_uniqueness_pandas(bar_times, starts, ends):
    concurrency = pd.Series(np.zeros(len(bar_times)), index=bar_times)
    for i in range(len(starts)):
        concurrency.loc[starts[i]:ends[i]] += 1
    uniqueness = np.zeros(len(starts))
    for i in range(len(starts)):
        overlapping = concurrency.loc[starts[i]:ends[i]].to_numpy()
        uniqueness[i] = np.mean(np.ones(len(overlapping)) / overlapping)
    return uniqueness


def sample_weights_pandas(bar_times, starts, ends, impacts=()):
    uniqueness = average_uniqueness_pandas(bar_times, starts, ends)
    raw = np.abs(impacts) / uniqueness if len(impacts) > 0 else uniqueness
    return raw / np.sum(raw) * len(raw)
