#!/usr/bin/env bash
# Sets up .venv and runs every test against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# The pytest entry point (not "python -m pytest") keeps the source folder off
# sys.path, so the tests import the installed package with its engine.
if [ "$#" -gt 0 ]; then
  MPLBACKEND=Agg .venv/bin/pytest -q -rs "$@"
  exit
fi
# The study tests run a second time on optuna's public storage path, the one a
# user gets with an optuna release the fast path was not tested with.
MPLBACKEND=Agg TARNWICK_STUDY_STORAGE=public .venv/bin/pytest -q -rs \
  tests/test_study_storage*.py tests/factors/technical/test_study_file_sharing.py \
  tests/factors/technical/test_study_file_integrity.py tests/factors/technical/test_study_file_errors.py \
  tests/factors/technical/test_fitting_study.py tests/factors/technical/test_fitting_factor.py \
  tests/finML/test_kestrine_fit.py tests/finML/test_kestrine_with_factor.py
MPLBACKEND=Agg .venv/bin/pytest -q -rs
