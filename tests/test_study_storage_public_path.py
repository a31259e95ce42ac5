"""The fit's fast storage relies on optuna internals: it is used only with the
optuna releases it was tested with, and otherwise (or when asked) the fit falls
back to optuna's public storage, saying so once."""

import logging

import optuna
import pytest

from tarnwick._study import storage_choice
from tarnwick._study.fast_storage import StudyFileStorage
from tarnwick._study.storage import close_connections, new_fit_storage


@pytest.fixture(autouse=True)
def _untold(monkeypatch):
    monkeypatch.setattr(storage_choice, "_told_of_public_path", False)
    monkeypatch.delenv(storage_choice.STORAGE_SWITCH_VARIABLE, raising=False)


def fit_storage_classes(tmp_path, times=2):
    classes = []
    for _ in range(times):
        storage = new_fit_storage(str(tmp_path / "study.db"))
        # Each storage's class makes steps of the chosen one's operations.
        classes.append(type(storage).__mro__[1])
        close_connections(storage)
    return classes


def public_path_lines(caplog):
    return [r.getMessage() for r in caplog.records if "OPTUNA'S PUBLIC STORAGE" in r.getMessage()]


@pytest.mark.parametrize(
    "make_untested, reason",
    [
        (lambda mp: mp.setenv(storage_choice.STORAGE_SWITCH_VARIABLE, "public"), "TARNWICK_STUDY_STORAGE=public"),
        (lambda mp: mp.setattr(optuna, "__version__", "5.9.0"), "optuna 5.9.0 is not a release it was tested with"),
        (lambda mp: mp.setattr(storage_choice, "models", None), "lacks TrialModel"),
        (lambda mp: mp.delattr(optuna.storages.RDBStorage, "_set_trial_param"), "lacks _set_trial_param"),
    ],
)
def test_an_untested_optuna_gets_the_public_storage_and_one_info_line(
    tmp_path, monkeypatch, caplog, make_untested, reason
):
    make_untested(monkeypatch)
    with caplog.at_level(logging.INFO):
        classes = fit_storage_classes(tmp_path)
    assert classes == [storage_choice.PublicStudyFileStorage] * 2
    lines = public_path_lines(caplog)
    assert len(lines) == 1 and reason in lines[0]
    assert [r.levelno for r in caplog.records if r.getMessage() in lines] == [logging.INFO]


def test_the_tested_optuna_gets_the_fast_storage_silently(tmp_path, caplog):
    if optuna.__version__ not in storage_choice.TESTED_OPTUNA_RELEASES:
        pytest.skip("the installed optuna is not a tested release")
    with caplog.at_level(logging.INFO):
        assert fit_storage_classes(tmp_path) == [StudyFileStorage] * 2
    assert public_path_lines(caplog) == []
