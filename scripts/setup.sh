#!/usr/bin/env bash
# Creates .venv beside the sources and installs tarnwick with its pinned
# dependencies (and the test tools when called with "test").
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv
.venv/bin/python -m pip install --quiet -r requirements-build.txt
extra=""
if [ "${1:-}" = "test" ]; then extra="[test]"; fi
.venv/bin/python -m pip install --quiet --no-build-isolation ".${extra}"
