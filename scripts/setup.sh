#!/usr/bin/env bash
# Installs everything the project needs into the current Python, then builds and installs
# the extension modules. Safe to run again: installed pins are kept, the build is cached.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}

# torch first and alone, from its exact pin: any looser request resolves to a CUDA build.
"$PY" -m pip install --quiet --disable-pip-version-check "$(grep -E '^torch==' requirements.txt)"
"$PY" -m pip install --quiet --disable-pip-version-check -r requirements.txt
# The build uses the pinned scikit-build-core and pybind11 installed above.
"$PY" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
