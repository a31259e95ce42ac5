"""The package-wide conventions every public class relies on."""

import logging
import pickle

import pytest

from tarnwick._common.binder import Param, as_flag, as_float, as_int64, exact, signature
from tarnwick._common.logs import configure_package_logging, phase_banner
from tarnwick._common.private_names import expose_private_methods


@expose_private_methods
class Worker:
    def __init__(self, value):
        self.value = value

    def run(self):
        return getattr(self, "__step")(2)

    def __step(self, factor):
        return self.value * factor


def test_private_methods_are_reachable_by_literal_name_and_pickle():
    worker = Worker(21)
    assert worker.run() == 42
    bound = getattr(worker, "__step")
    assert bound.__name__ == "__step"
    restored = pickle.loads(pickle.dumps(bound))
    assert restored(3) == 63
    assert not hasattr(Worker, "_Worker__step")


def test_private_methods_pickle_with_cloudpickle_too():
    cloudpickle = pytest.importorskip("cloudpickle")
    assert pickle.loads(cloudpickle.dumps(getattr(Worker(2), "__step")))(5) == 10


class Target:
    @signature(
        Param("frame"),
        Param("names", exact(list), None),
        Param("share", as_float, 0.5),
        Param("count", as_int64, 1),
        Param("flag", as_flag, False),
    )
    def call(self, frame, names, share, count, flag):
        return frame, names, share, count, flag


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, None, 0.5, 1, False)),
        ((1, ["a"], 2, 2.9, 1), {}, (1, ["a"], 2.0, 2, True)),
        ((), {"frame": 1, "count": True}, (1, None, 0.5, True, False)),
        ((1,), {"count": -2.5}, (1, None, 0.5, -2, False)),
    ],
)
def test_binder_converts(args, kwargs, expected):
    assert Target().call(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "call() takes at least 1 positional argument (0 given)"),
        ((1, 2, 3, 4, 5, 6), {}, TypeError, "call() takes at most 5 positional arguments (6 given)"),
        ((1,), {"other": 2}, TypeError, "call() got an unexpected keyword argument 'other'"),
        ((), {"other": 2}, TypeError, "call() takes at least 1 positional argument (0 given)"),
        ((1,), {"frame": 2}, TypeError, "call() got multiple values for keyword argument 'frame'"),
        ((1, ()), {}, TypeError, "Argument 'names' has incorrect type (expected list, got tuple)"),
        ((1,), {"count": "3"}, TypeError, "an integer is required (argument 'count', got str)"),
        ((1,), {"count": 2**63}, OverflowError, "Python int too large to convert to C long (argument 'count')"),
        ((1,), {"share": None}, TypeError, "must be real number, not NoneType (argument 'share')"),
    ],
)
def test_binder_errors(args, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        Target().call(*args, **kwargs)
    assert str(excinfo.value) == message


def test_package_logger():
    logger = configure_package_logging()
    assert logger is logging.getLogger(" ") and logger.level == logging.INFO
    assert logging.getLogger("blib2to3.pgen2.driver").level == logging.WARNING
    assert phase_banner("DONE") == "-" * 29 + "DONE" + "-" * 29


@pytest.mark.parametrize("set_before", [None, "WARNING"])
def test_a_level_set_on_the_package_logger_outlives_later_imports(set_before, tmp_path):
    # The modules are imported when first needed: none may reset a user's level.
    script = (
        "import logging\n"
        + ("logging.getLogger(' ').setLevel(logging.%s)\n" % set_before if set_before else "")
        + "import tarnwick.factors.technical.solvane\n"
        "print(logging.getLevelName(logging.getLogger(' ').level))\n"
        "logging.getLogger(' ').setLevel(logging.ERROR)\n"
        "import tarnwick.finML.kestrine, tarnwick.utils.results.brummage, tarnwick.connections.yahoo_finance.marrowby\n"
        "print(logging.getLevelName(logging.getLogger(' ').level))\n"
    )
    from study_processes import finish, start_python

    shown = finish(start_python(script, cwd=tmp_path)).split()
    assert shown == [set_before or "INFO", "ERROR"]


def read_grace_period():
    from tarnwick._study import heartbeat

    return heartbeat._grace_period_seconds()


def read_thread_cap():
    from tarnwick._common.threads import thread_cap

    return thread_cap()


GRACE = "TARNWICK_HEARTBEAT_GRACE_SECONDS must be a whole number of seconds of at least 2, got "
THREADS = "TARNWICK_NUM_THREADS must be a positive integer, got "


# A value pasted many times over is cut after its first 40 characters and its length given.
@pytest.mark.parametrize("read, variable, value, message", [
    (read_grace_period, "TARNWICK_HEARTBEAT_GRACE_SECONDS", "9" * 5000,
     GRACE + "'%s'... (5000 characters) (the largest accepted is 31536000)" % ("9" * 40)),
    (read_thread_cap, "TARNWICK_NUM_THREADS", "9" * 5000,
     THREADS + "'%s'... (5000 characters) (the largest accepted is 65536)" % ("9" * 40)),
    (read_thread_cap, "TARNWICK_NUM_THREADS", "four " * 1000, THREADS + "'%s'... (4999 characters)" % ("four " * 8)),
    (read_thread_cap, "TARNWICK_NUM_THREADS", "1" * 41,
     THREADS + "'%s'... (41 characters) (the largest accepted is 65536)" % ("1" * 40)),
], ids=["grace-5000-digits", "threads-5000-digits", "threads-long-text", "threads-41-digits"])
def test_a_long_setting_is_cut_in_its_refusal(monkeypatch, read, variable, value, message):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as excinfo:
        read()
    assert str(excinfo.value) == message
