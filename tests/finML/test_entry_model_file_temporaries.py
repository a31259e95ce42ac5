"""A model file write removes what earlier killed writes of that model left
beside it, and nothing else."""

import os
import time
import uuid

import pickle

from tarnwick.finML._entry_model_file import MODEL_KEYS, write_model_file

MODEL = {key: key for key in MODEL_KEYS}


def left_behind(directory, name, age_seconds):
    path = directory / name
    path.write_bytes(b"half a pickle")
    then = time.time() - age_seconds
    os.utime(path, (then, then))
    return name


def test_a_write_removes_only_its_own_old_temporaries(tmp_path):
    model = "Study_OptimalEntryClassifier.pkl"
    [left_behind(tmp_path, ".%s.%s.tmp" % (model, uuid.uuid4().hex), 120) for _ in range(3)]
    kept = [
        left_behind(tmp_path, ".%s.%s.tmp" % (model, uuid.uuid4().hex), 5),  # a write that may still run
        left_behind(tmp_path, ".Other_OptimalEntryClassifier.pkl.%s.tmp" % uuid.uuid4().hex, 120),
        left_behind(tmp_path, ".%s.%s.tmp" % (model, "not-hex-" * 4), 120),
        left_behind(tmp_path, ".%s.%s.tmp.keep" % (model, uuid.uuid4().hex), 120),
        left_behind(tmp_path, "x.%s.%s.tmp" % (model, uuid.uuid4().hex), 120),
    ]
    write_model_file(str(tmp_path / model), MODEL)
    assert sorted(os.listdir(tmp_path)) == sorted(kept + [model])
    # What the write put in place is whole (read back raw: the stand-in parts are no fitted model).
    with open(tmp_path / model, "rb") as model_file:
        assert pickle.load(model_file) == MODEL
