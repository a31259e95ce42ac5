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
# Most of a test's time goes on waiting (lock timeouts, grace periods, process
# start-ups), so independent tests run at once: one pytest-xdist worker per CPU
# this process may use (taskset narrows them). Counted here, as xdist's "auto"
# counts physical cores instead wherever psutil is installed. A worker left
# idle takes queued tests from one held up by a long test (worksteal).
workers=$(.venv/bin/python -c '
import os
print(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)')
at_once=(-n "$workers" --dist worksteal -m "not serial and not cores")
# Tests that pin themselves to cores or time themselves run one at a time
# after the rest, with the machine to themselves.
one_at_a_time=(-m "serial or cores")
# The study tests run a second time on optuna's public storage path, the one a
# user gets with an optuna release the fast path was not tested with.
study_tests=(
  tests/test_study_storage*.py tests/factors/technical/test_study_file_sharing.py
  tests/factors/technical/test_study_file_integrity.py tests/factors/technical/test_study_file_errors.py
  tests/factors/technical/test_fitting_study.py tests/factors/technical/test_fitting_factor.py
  tests/finML/test_kestrine_fit.py tests/finML/test_kestrine_with_factor.py
)
MPLBACKEND=Agg TARNWICK_STUDY_STORAGE=public .venv/bin/pytest -q -rs "${at_once[@]}" "${study_tests[@]}"
MPLBACKEND=Agg TARNWICK_STUDY_STORAGE=public .venv/bin/pytest -q -rs "${one_at_a_time[@]}" "${study_tests[@]}"
MPLBACKEND=Agg .venv/bin/pytest -q -rs "${at_once[@]}"
MPLBACKEND=Agg .venv/bin/pytest -q -rs "${one_at_a_time[@]}"
