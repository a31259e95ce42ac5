"""The feature engineer's synthetic series written out loop by loop, security
after security, as the numpy formulation it must equal bit for bit."""

import numpy as np


def column(names, matrix, security, field, log=False):
    values = matrix[:, np.where(names == security + "_" + field)[0][0]]
    return np.log(values) if log else values


def spread_ohclv(names, matrix, pair, hedge_ratios):
    legs = [[column(names, matrix, security, field, field != "volume")
             for field in ("open", "high", "low", "close", "volume")] for security in pair]
    prices = [legs[0][k] * hedge_ratios[0] + legs[1][k] * hedge_ratios[1] for k in range(4)]
    volume = (legs[0][4] * np.exp(legs[0][3]) + legs[1][4] * np.exp(legs[1][3])) / np.abs(prices[3])
    return prices + [volume]


def pca_weights(cov_matrix):
    eigenvalues, eigenvectors = np.linalg.eigh(cov_matrix)
    indices = eigenvalues.argsort()[::-1]
    eigenvalues, eigenvectors = eigenvalues[indices], eigenvectors[:, indices]
    risk_dist = np.zeros(cov_matrix.shape[0])
    risk_dist[-1] = 1.0
    risk_loadings = 1.0 * (risk_dist / eigenvalues) ** 0.5
    return np.matmul(eigenvectors, risk_loadings.reshape(-1, 1)).flatten()


def all_other_ohclv(names, matrix, others):
    rows = matrix.shape[0]
    fields = {field: np.zeros((rows, len(others))) for field in ("open", "high", "low", "close", "volume")}
    for j, security in enumerate(others):
        for field in fields:
            fields[field][:, j] = column(names, matrix, security, field, field != "volume")
    weights = pca_weights(np.cov(fields["close"].T))
    series = [np.zeros(rows) for _ in range(5)]
    for j in range(len(others)):
        for k, field in enumerate(("open", "high", "low", "close")):
            series[k] += fields[field][:, j] * weights[j]
        series[4] += fields["volume"][:, j] * np.exp(fields["close"][:, j])
    series[4] = series[4] / np.exp(series[3])
    return series, weights


def other_securities(names, pair):
    return [name.split("_close")[0] for name in names if "_close" in name and name.split("_close")[0] not in pair]
