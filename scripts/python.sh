#!/usr/bin/env bash
# The Python package from a fresh clone: installs what is missing from Debian,
# builds the extension module quietly (in build/python; later runs rebuild only
# what changed), installs the package into the virtual environment
# build/python-venv and runs python3 there with the arguments given:
#
#   bash scripts/python.sh -c "import quill; print(quill.Formula('sin(x)^2+cos(x)^2')(0.5))"
#
# The environment is made from Debian's /usr/bin/python3 with
# --system-site-packages: NumPy, Dask and the rest come from Debian, never from
# another package index. Installing and building report on standard error, and
# only when something fails or is installed. The exit status is Python's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/python
venv=$root/build/python-venv
log=$build.log

# The build needs the headers; the tests, the Dask example and the benchmark
# need the rest.
"$root/scripts/install-deps.sh" libtbb-dev python3-dev pybind11-dev python3-venv python3-numpy python3-pytest \
  python3-dask python3-distributed python3-numexpr python3-pandas python3-xarray >&2

mkdir -p "$root/build"
[ -x "$venv/bin/python3" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
site=$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
if ! { [ -f "$build/CMakeCache.txt" ] ||
       cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=OFF -DQUILL_BUILD_TOOLS=OFF \
         -DQUILL_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 -DQUILL_PYTHON_INSTALL_DIR="$site" >"$log" 2>&1; } ||
   ! cmake --build "$build" --target quill_python -j "$(nproc)" >>"$log" 2>&1 ||
   ! cmake --install "$build" --component Python >>"$log" 2>&1; then
  echo "python.sh: the build failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
exec "$venv/bin/python3" "$@"
