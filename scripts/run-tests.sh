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
# Every step runs, whichever failed before it (a later one may show the cause
# of an earlier failure); the command fails at the end, naming each that failed.
# A Ctrl-C reaches pytest and this shell at once: pytest ends its step, and no
# step after it runs.
steps=0
failed=()
interrupted=""
trap 'interrupted=yes' INT
step() {
  local name=$1 status=0
  shift
  steps=$((steps + 1))
  "$@" || status=$?
  if [ -n "$interrupted" ]; then
    printf 'INTERRUPTED during %s: the test steps after it did not run\n' "$name" >&2
    report
    exit 130
  fi
  case "$status" in
    0) ;;
    # pytest's "no test selected": every step selects tests, so its files or
    # its markers were lost.
    5) failed+=("$name (no test selected)") ;;
    *) failed+=("$name (pytest exit status $status)") ;;
  esac
}
report() {
  if [ "${#failed[@]}" -gt 0 ]; then
    printf 'FAILED: %d of the %d test steps run:\n' "${#failed[@]}" "$steps" >&2
    printf '  %s\n' "${failed[@]}" >&2
  fi
}
step "the study tests on optuna's public storage, at once" \
  env MPLBACKEND=Agg TARNWICK_STUDY_STORAGE=public .venv/bin/pytest -q -rs "${at_once[@]}" "${study_tests[@]}"
step "the study tests on optuna's public storage, one at a time" \
  env MPLBACKEND=Agg TARNWICK_STUDY_STORAGE=public .venv/bin/pytest -q -rs "${one_at_a_time[@]}" "${study_tests[@]}"
step "the tests, at once" env MPLBACKEND=Agg .venv/bin/pytest -q -rs "${at_once[@]}"
step "the serial and cores tests, one at a time" env MPLBACKEND=Agg .venv/bin/pytest -q -rs "${one_at_a_time[@]}"
report
if [ "${#failed[@]}" -gt 0 ]; then
  exit 1
fi
