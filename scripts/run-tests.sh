#!/usr/bin/env bash
# Sets up .venv and runs every test against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
# The pytest entry point (not "python -m pytest") keeps the source folder off
# sys.path, so the tests import the installed package with its engine.
MPLBACKEND=Agg .venv/bin/pytest -q "$@"
