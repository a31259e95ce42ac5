"""A warning when a parallel fit starts more worker processes than the cores
this process may use.

Every worker is a whole interpreter holding its own copy of the factor or the
classifier's training set; beyond the usable cores they only take turns on
them. Measured: 32 jobs on 8 cores started 33 processes (about 9 GB) and ran
slower than a serial fit; 8 jobs on 2 cores took 7.2 s for 10 trials, a
serial fit 1.6 s. The WARNING gives no factor: it depends on the data and on
whether the workers were kept from an earlier fit. The fit goes on: the user
may know better (cores freed later, a cap set on purpose).
"""

from __future__ import annotations

import logging

from tarnwick._common import threads
from tarnwick._common.logs import PACKAGE_LOGGER_NAME

logger = logging.getLogger(PACKAGE_LOGGER_NAME)


def warn_more_workers_than_cores(n_jobs: int, n_workers: int, log_tag: str) -> None:
    """One WARNING when ``n_workers`` (the processes ``n_jobs`` starts) exceed the usable cores."""
    cores = threads.usable_cores()
    if n_workers <= cores:
        return
    logger.warning(
        "N_JOBS %d STARTS %d WORKER PROCESSES BUT THIS PROCESS MAY USE %d CORE%s: THE WORKERS TAKE TURNS ON "
        "THEM AND EACH HOLDS ITS OWN COPY OF THE DATA, SO THE FIT CAN RUN SLOWER THAN A SERIAL FIT; USE "
        "N_JOBS %d OR FEWER%s",
        n_jobs, n_workers, cores, "" if cores == 1 else "S", cores, log_tag,
    )
