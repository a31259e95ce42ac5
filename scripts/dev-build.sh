#!/usr/bin/env bash
# Developer loop: builds the engine with the current Python and drops the
# extension next to the sources, so "python -m pytest" from the top folder
# runs against the working tree without reinstalling.
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python}
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "$py")" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" ${CMAKE_ARGS:-} >/dev/null
cmake --build build/dev
# Copied beside and renamed over the old one: writing into the file a running
# interpreter has mapped would crash it.
for built in build/dev/_engine*.so; do
  cp "$built" "tarnwick/.$(basename "$built").new"
  mv -f "tarnwick/.$(basename "$built").new" "tarnwick/$(basename "$built")"
done
