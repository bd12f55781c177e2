#!/usr/bin/env bash
# Installs everything the project needs into the current Python, then builds and installs
# the extension modules and the kit's stand-in. Safe to run again: installed pins are kept,
# the build is cached.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
PIP=("$PY" -m pip install --quiet --disable-pip-version-check)

where=$("$PY" -c 'import sys, sysconfig; print(sys.executable, "(packages in", sysconfig.get_path("purelib") + ")")')
echo "setup: installing into $where"

echo "setup: 1/3 dependencies from requirements.txt (torch first; about 2 minutes on a fresh environment)"
# torch first and alone, from its exact pin: any looser request resolves to a CUDA build.
"${PIP[@]}" "$(grep -E '^torch==' requirements.txt)"
"${PIP[@]}" -r requirements.txt

# The core before the stand-in: replacing an earlier install of the core that still carried
# the stand-in's files then removes them before the stand-in writes its own.
echo "setup: 2/3 building and installing quorvel_sdk.fast (cached in build/ after the first run)"
# --no-deps: the pins above are the dependencies; the build uses the pinned
# scikit-build-core and pybind11 installed above.
"${PIP[@]}" --no-build-isolation --no-deps .

echo "setup: 3/3 the kit's stand-in for development (standin/)"
"${PIP[@]}" --no-build-isolation --no-deps ./standin
echo "setup: done"
