#!/usr/bin/env bash
# Creates .venv beside the sources and installs tarnwick with the exact releases
# of constraints.txt (and the test tools when called with "test"). Everything a
# dependency needs to build is installed here too, so a new machine without a
# pip cache sets up the same way as ours.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv
pip=(.venv/bin/python -m pip install --quiet --constraint constraints.txt)
"${pip[@]}" -r requirements-build.txt
extra=""
if [ "${1:-}" = "test" ]; then extra="[test]"; fi
"${pip[@]}" --no-build-isolation ".${extra}"
